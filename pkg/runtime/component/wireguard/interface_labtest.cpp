// The tunnel interface on a real adapter and engine, in a namespace of its own: the adapter keeps
// exactly the configured address, peers reach the engine through the in-process UAPI, and the
// teardown leaves the shared socket folder alone.
#include "pkg/runtime/component/wireguard/interface.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkg/platform/platform.h"
#include "pkg/runtime/component/wireguard/address.h"
#include "pkg/runtime/component/wireguard/wireguard_testing.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/runtime/runshared/runshared_testing.h"
#include "tests/lab/netns.h"
#include "wireguard/ipc/uapi.h"

namespace cv::component::wireguard {
namespace {

// "address/prefixlen" of every address of dev, both families.
std::vector<std::string> Addresses(const lab::Netns& ns, const std::string& dev) {
  std::vector<std::string> found;
  base::Result<base::Json> links = ns.IpJson("addr show dev " + dev);
  if (!links.ok()) return {links.error().Message()};
  for (const base::Json& link : *links) {
    for (const base::Json& info : link.value("addr_info", base::Json::array())) {
      found.push_back(info.value("local", "") + "/" + std::to_string(info.value("prefixlen", 0)));
    }
  }
  return found;
}

class InterfaceLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = lab::LabUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    base::Result<std::unique_ptr<lab::Netns>> ns = lab::Netns::Create("wgif");
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_ = *std::move(ns);
  }

  std::unique_ptr<lab::Netns> ns_;
};

TEST_F(InterfaceLabTest, TheAdapterKeepsExactlyTheConfiguredAddress) {
  // No link-local address of the kernel's own comes and goes behind the test's back.
  ASSERT_TRUE(ns_->Exec({"sysctl", "-qw", "net.ipv6.conf.default.addr_gen_mode=1"}).ok());
  ASSERT_FALSE(ns_->AddVeth("dummy0", *ns_, "dummy1"));
  ASSERT_FALSE(ns_->IpBatch({"addr add 10.9.0.1/24 dev dummy0", "addr add 10.9.1.1/24 dev dummy0",
                             "addr add 2001:db8::1/64 dev dummy0"}));
  base::Error err;
  ASSERT_FALSE(ns_->Run([&] {
    err = SetAdapterAddress(::if_nametoindex("dummy0"), base::MustParsePrefix("100.64.0.7/10"));
  }));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Addresses(*ns_, "dummy0"), std::vector<std::string>{"100.64.0.7/10"});
  // Twice with the same prefix: flushed and made again.
  ASSERT_FALSE(ns_->Run([&] {
    err = SetAdapterAddress(::if_nametoindex("dummy0"), base::MustParsePrefix("100.64.0.7/10"));
  }));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Addresses(*ns_, "dummy0"), std::vector<std::string>{"100.64.0.7/10"});
}

TEST_F(InterfaceLabTest, PeersReachTheEngineThroughTheUAPIAndCloseLeavesTheSocketFolder) {
  runshared::testing::TempDir dir;
  ASSERT_TRUE(runshared::testing::WriteIdentityFiles(dir.path(), "node-lab"));
  const std::filesystem::path shared_folder = dir.path() / "wg-socket";
  std::filesystem::create_directories(shared_folder);
  runshared::testing::WriteWholeFile((shared_folder / "marker").string(), "kept");
  system::SystemCfg cfg;
  cfg.interface_name = "cvlab" + std::to_string(::getpid() % 100000);
  cfg.tunnel_mtu = 1280;
  cfg.wireguard_socket_url = "unix://" + shared_folder.string() + "/";
  auto context = runshared::NewContext("", "system", "System", "ctrl.example", 40000, cfg,
                                       runshared::testing::PathsIn(dir.path()));
  ASSERT_TRUE(context.ok()) << context.error().Message();

  datapath::testing::FakePaths paths;
  std::vector<std::string> failures;
  std::string socket_path;
  ASSERT_FALSE(ns_->Run([&] {
    platform::Init();
    auto note = [&failures](const base::Error& err, std::string_view step) {
      if (err) failures.push_back(std::string(step) + ": " + err.Message());
    };
    base::Result<std::shared_ptr<Interface>> made =
        NewInterface(**context, testing::OpenFakeTransport(paths));
    if (!made.ok()) {
      failures.push_back("NewInterface: " + made.error().Message());
      return;
    }
    std::shared_ptr<Interface> iface = *made;
    socket_path = std::string(::cv::wireguard::ipc::kSocketDirectory) + "/" + iface->Name() +
                  std::string(::cv::wireguard::ipc::kSocketExtension);
    base::Result<cryptography::KeyPair> key = cryptography::GenerateKeyPair();
    note(iface->Configure({*key, "100.64.0.7/10"}), "Configure");
    if (Addresses(*ns_, iface->Name()) != std::vector<std::string>{"100.64.0.7/10"}) {
      failures.push_back("the adapter's addresses are not exactly 100.64.0.7/10");
    }
    base::Result<cryptography::KeyPair> peer_key = cryptography::GenerateKeyPair();
    note(iface->AddOrUpdatePeer({.serial = "peer-1",
                                 .name = "peer one",
                                 .public_key = peer_key->PublicKey(),
                                 .preshared_key = std::nullopt,
                                 .allowed_ips = {"100.64.0.9/32", "10.1.2.3/24"},
                                 .persistent_keepalive = 3}),
         "AddOrUpdatePeer");
    note(iface->UpdatePeerStatistics(), "UpdatePeerStatistics");
    if (iface->Registry()->GetBySerial("peer-1") == nullptr) failures.push_back("no peer-1");
    // A peer with an address that is not a prefix is refused before anything is sent.
    base::Result<cryptography::KeyPair> other_key = cryptography::GenerateKeyPair();
    base::Error refused = iface->AddOrUpdatePeer({.serial = "peer-2",
                                                  .name = "peer two",
                                                  .public_key = other_key->PublicKey(),
                                                  .preshared_key = std::nullopt,
                                                  .allowed_ips = {"not-an-ip"},
                                                  .persistent_keepalive = std::nullopt});
    if (!refused || iface->Registry()->GetBySerial("peer-2") != nullptr) {
      failures.push_back("peer-2 was not refused cleanly");
    }
    note(iface->RemovePeer("peer-1"), "RemovePeer");
    if (!std::filesystem::exists(socket_path)) failures.push_back("no UAPI socket while open");
    iface->Close();
  }));
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(socket_path));
  EXPECT_TRUE(std::filesystem::exists(shared_folder / "marker"));
}

}  // namespace
}  // namespace cv::component::wireguard
