#include "wireguard/conn/conn.h"

#include <gtest/gtest.h>

#include <string>

#include "wireguard/conn/addr_endpoint.h"

namespace cv::wireguard::conn {
namespace {

TEST(PrettyNameTest, ShortensNamesForLogLines) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"bind's own function", "receiveBorrowed", "receiveBorrowed"},
      {"IPv6 suffix", "receiveIPv6", "v6"},
      {"IPv4 suffix", "receiveIPv4", "v4"},
      {"qualified C++ name", "cv::wireguard::conn::UDPBind::receiveIPv4", "v4"},
      {"qualified dotted name", "conn.(*StdNetBind).receiveIPv6", "v6"},
      {"IPv4 inside the name is kept", "receiveIPv4Batch", "receiveIPv4Batch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrettyName(ReceiveBorrowedFunc{c.input, nullptr}), c.want);
  }
}

TEST(PrettyNameTest, UnnamedFunctionShowsItsAddress) {
  const ReceiveBorrowedFunc fn{"", nullptr};
  const std::string name = PrettyName(fn);
  EXPECT_TRUE(name.starts_with("0x")) << name;
  EXPECT_EQ(PrettyName(fn), name);  // stable for one function
}

TEST(ErrUDPGSODisabledTest, TextAndRetryError) {
  const base::Error retry = base::Error::New("network is unreachable");
  const base::Error err = NewErrUDPGSODisabled("0.0.0.0:51820", retry);
  EXPECT_EQ(err.Message(),
            "disabled UDP GSO on 0.0.0.0:51820, NIC(s) may not support checksum offload");
  const auto* gso = err.As<ErrUDPGSODisabled>();
  ASSERT_NE(gso, nullptr);
  EXPECT_EQ(gso->on_laddr(), "0.0.0.0:51820");
  EXPECT_EQ(gso->retry_err(), retry);
  EXPECT_TRUE(err.Is(retry));

  // Without a retry error the send succeeded after all: nothing to unwrap.
  const base::Error succeeded = NewErrUDPGSODisabled("[::]:51820", {});
  ASSERT_NE(succeeded.As<ErrUDPGSODisabled>(), nullptr);
  EXPECT_TRUE(succeeded.As<ErrUDPGSODisabled>()->retry_err().ok());
  EXPECT_TRUE(succeeded.Causes().empty());
}

TEST(AddrPortEndpointTest, DestinationForms) {
  const AddrPortEndpoint v4(base::MustParseAddrPort("192.0.2.7:51820"));
  EXPECT_EQ(v4.DstToString(), "192.0.2.7:51820");
  EXPECT_EQ(v4.DstIP(), base::MustParseAddr("192.0.2.7"));
  EXPECT_EQ(v4.DstToBytes(), (std::vector<std::uint8_t>{192, 0, 2, 7, 0xca, 0x6c}));
  EXPECT_FALSE(v4.SrcIP().IsValid());
  EXPECT_EQ(v4.SrcToString(), "");

  const AddrPortEndpoint v6(base::MustParseAddrPort("[2001:db8::1]:443"));
  EXPECT_EQ(v6.DstToString(), "[2001:db8::1]:443");
  const std::vector<std::uint8_t> bytes = v6.DstToBytes();
  ASSERT_EQ(bytes.size(), 18u);
  EXPECT_EQ(bytes[0], 0x20);
  EXPECT_EQ(bytes[15], 1);
  EXPECT_EQ(bytes[16], 0x01);
  EXPECT_EQ(bytes[17], 0xbb);
}

}  // namespace
}  // namespace cv::wireguard::conn
