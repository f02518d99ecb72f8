// The tunnel interface over a real engine (on an in-memory adapter) and a real UAPI listener,
// with clients of another process on the same listener.
#include "pkg/runtime/component/wireguard/uapi_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "pkg/platform/plattun/fakes_testing.h"
#include "pkg/runtime/component/wireguard/interface.h"
#include "pkg/runtime/component/wireguard/wireguard_testing.h"
#include "tests/testsupport/child_connections.h"
#include "tests/testsupport/temp_dir.h"
#include "wireguard/control/client.h"
#include "wireguard/ipc/uapi.h"

namespace cv::component::wireguard {
namespace {

using namespace std::chrono_literals;
namespace ipc = ::cv::wireguard::ipc;
namespace wgtypes = ::cv::wireguard::wgtypes;

constexpr char kName[] = "wgtest";

// Sends request and reads up to the reply's blank line; what came before the end otherwise.
std::string Exchange(const base::UniqueFd& fd, std::string_view request) {
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return "<not sent>";
  }
  std::string reply;
  while (reply.find("\n\n") == std::string::npos) {
    pollfd pfd{fd.get(), POLLIN, 0};
    if (::poll(&pfd, 1, 30000) != 1) return reply + "<no reply>";
    char buf[4096];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) return reply + "<closed>";
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

// Whether the server has ended the connection: its end is there to read now.
bool HungUp(const base::UniqueFd& fd) {
  pollfd pfd{fd.get(), POLLIN, 0};
  if (::poll(&pfd, 1, 0) != 1) return false;
  char byte;
  const ssize_t n = ::read(fd.get(), &byte, 1);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

class UAPIServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    socket_path_ = root_ + "/" + kName + ".sock";
    base::Result<std::shared_ptr<ipc::UAPIListener>> listener = ipc::UAPIListenAt(socket_path_);
    ASSERT_TRUE(listener.ok()) << listener.error().Message();

    InterfaceParts parts;
    parts.name = kName;
    parts.port = 51820;
    parts.own_serial = "node-1";
    parts.transport = testing::OpenFakeTransport(paths_);
    parts.tun_device = std::make_shared<plattun::testing::MemoryDevice>();
    parts.registry = std::make_shared<PeerRegistry>();
    parts.bind = Bind::New(parts.port, parts.registry, logging::NoLogger());
    parts.device = ::cv::wireguard::device::NewDevice(parts.tun_device, parts.bind, {});
    parts.uapi = *listener;
    parts.set_address = [](const std::string&, const base::Prefix&) { return base::Error(); };
    // Each transaction dials the listener, as the interface's own client does.
    parts.configure_device = [root = root_](const wgtypes::Config& config) {
      std::unique_ptr<::cv::wireguard::control::Client> client =
          ::cv::wireguard::control::New(root);
      base::Error err = client->ConfigureDevice(kName, config);
      client->Close().IgnoreError();  // closing a finished client only frees it
      return err;
    };
    iface_ = std::make_unique<Interface>(std::move(parts));
  }
  void TearDown() override {
    if (iface_) iface_->Close();
  }

  testsupport::TempDir temp_{"wguapi"};
  const std::string root_ = temp_.path().string();
  std::string socket_path_;
  datapath::testing::FakePaths paths_;
  std::unique_ptr<Interface> iface_;
};

TEST_F(UAPIServerTest, IdleOutsideClientsHoldUpNeitherTheAgentsTransactionsNorClose) {
  // More idle outside clients than are served at once: the last one waits its turn.
  std::vector<base::UniqueFd> outside =
      testsupport::ConnectFromChild(socket_path_, kMaxUAPIConnections + 1);
  ASSERT_EQ(outside.size(), kMaxUAPIConnections + 1);

  auto agent = std::async(std::launch::async, [this] {
    std::vector<std::string> failures;
    auto note = [&failures](const base::Error& err, std::string_view step) {
      if (err) failures.push_back(std::string(step) + ": " + err.Message());
    };
    base::Result<cryptography::KeyPair> key = cryptography::GenerateKeyPair();
    base::Result<cryptography::KeyPair> peer_key = cryptography::GenerateKeyPair();
    note(iface_->Configure({*key, "100.64.0.7/10"}), "Configure");
    note(iface_->AddOrUpdatePeer({.serial = "peer-1",
                                  .name = "peer one",
                                  .public_key = peer_key->PublicKey(),
                                  .preshared_key = std::nullopt,
                                  .allowed_ips = {"100.64.0.9/32"},
                                  .persistent_keepalive = std::nullopt}),
         "AddOrUpdatePeer");
    note(iface_->RemovePeer("peer-1"), "RemovePeer");
    return failures;
  });
  if (agent.wait_for(60s) != std::future_status::ready) {
    outside.clear();  // hanging up lets the transactions through
    FAIL() << "the agent's transactions waited for the outside clients";
  }
  EXPECT_EQ(agent.get(), std::vector<std::string>{});

  // A served client hangs up: the waiting one is served.
  outside.front().Reset();
  const std::string reply = Exchange(outside.back(), "get=1\n\n");
  EXPECT_TRUE(reply.ends_with("errno=0\n\n")) << reply;

  auto closed = std::async(std::launch::async, [this] { iface_->Close(); });
  if (closed.wait_for(60s) != std::future_status::ready) {
    outside.clear();
    FAIL() << "Close waited for the outside clients";
  }
  for (std::size_t i = 1; i < outside.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(HungUp(outside[i]));
  }
}

}  // namespace
}  // namespace cv::component::wireguard
