#include "pkg/ice/candidate_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/fsm/strand_loop_testing.h"

namespace cv::ice {
namespace {

class HostTest : public ::testing::Test {
 protected:
  base::Result<std::shared_ptr<CandidateLocalHost>> Make(std::string_view address,
                                                         std::string interface_name = "") {
    return CandidateLocalHost::New({.interface_name = std::move(interface_name),
                                    .address = base::MustParseAddrPort(address),
                                    .stun_server_urls = {},
                                    .tunnel_mtu = 1280,
                                    .timing = std::nullopt,
                                    .logger = logging::NoLogger(),
                                    .observer = {},
                                    .runtime = {.strand = strand_, .resolver = nullptr}});
  }
  std::shared_ptr<fsm::testing::ManualStrand> strand_ =
      std::make_shared<fsm::testing::ManualStrand>();
};

TEST_F(HostTest, IPv4HostIsItsOwnBaseWithACompanion) {
  auto host = Make("127.0.0.1:0", "lo");
  ASSERT_TRUE(host.ok()) << host.error().Message();
  const auto& h = *host;
  EXPECT_EQ(h->Type(), kCandidateTypeHost);
  EXPECT_EQ(h->Base(), h);
  EXPECT_NE(h->Endpoint().Port(), 0);
  EXPECT_EQ(h->InterfaceName(), "lo");
  EXPECT_EQ(h->Status(), kConnStatusConnected);
  ASSERT_NE(h->srflx(), nullptr);
  EXPECT_EQ(h->srflx()->Base(), h);
  // Before a public address is known only the host is listed.
  ASSERT_EQ(h->Candidates().size(), 1u);
  EXPECT_EQ(h->Candidates()[0], h);

  h->Open();
  strand_->RunPending();
  bool closed = false;
  h->srflx()->CloseThen([&closed] { closed = true; });
  strand_->RunPending();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(h->Close());
  EXPECT_EQ(h->srflx(), nullptr);
  EXPECT_FALSE(h->Close());  // a second close returns
}

TEST_F(HostTest, IPv6HostIsTiedToItsInterfaceAndHasNoCompanion) {
  if (auto plain = Make("[::1]:0"); !plain.ok()) {
    GTEST_SKIP() << "no IPv6 loopback: " << plain.error().Message();
  } else {
    EXPECT_FALSE((*plain)->Close());
  }
  auto host = Make("[::1]:0", "lo");
  ASSERT_TRUE(host.ok()) << host.error().Message();
  EXPECT_EQ((*host)->srflx(), nullptr);
  EXPECT_EQ((*host)->Candidates().size(), 1u);
  EXPECT_FALSE((*host)->Close());
}

TEST_F(HostTest, OpeningFailuresNameTheAddress) {
  auto first = Make("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  const std::string taken = (*first)->Endpoint().String();
  struct Case {
    std::string address;
    std::string interface_name;
    std::string prefix;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "cv-no-such0", "cannot listen to 127.0.0.1:0: resolve interface cv-no-such0"},
      {taken, "", "cannot listen to " + taken + ": bind"},
      {"192.0.2.77:0", "", "cannot listen to 192.0.2.77:0: bind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto host = Make(c.address, c.interface_name);
    ASSERT_FALSE(host.ok());
    EXPECT_EQ(host.error().Message().substr(0, c.prefix.size()), c.prefix)
        << host.error().Message();
  }
  EXPECT_FALSE((*first)->Close());
}

TEST(BindAddressTest, FamilyOfTheBindText) {
  struct Case {
    std::string_view text;
    bool ipv6;
  };
  const Case cases[] = {
      {"192.0.2.1:4000", false},
      {"192.0.2.1", false},
      {"[2001:db8::1]:4000", true},
      {"2001:db8::1", true},
      {"[::ffff:192.0.2.1]:1", false},
      {"::ffff:192.0.2.1", false},
      {"[fe80::1%eth0]:1", false},
      {"example.com:1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BindAddressIsIPv6(c.text), c.ipv6) << c.text;
  }
}

}  // namespace
}  // namespace cv::ice
