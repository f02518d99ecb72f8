// The tunnel interface over a real engine (on an in-memory adapter) and a real UAPI listener,
// with clients of another process on the same listener.
#include "pkg/runtime/component/wireguard/uapi_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "logging/test_capture.h"
#include "pkg/platform/plattun/fakes_testing.h"
#include "pkg/runtime/component/wireguard/interface.h"
#include "pkg/runtime/component/wireguard/wireguard_testing.h"
#include "tests/testsupport/child_connections.h"
#include "tests/testsupport/temp_dir.h"
#include "wireguard/control/client.h"
#include "wireguard/ipc/namedpipe/dial.h"
#include "wireguard/ipc/namedpipe/errors.h"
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

// The accept task over a real listener, with the accepts that fail chosen by the test.
class UAPIServerAcceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    Listen();
  }
  // A new listener at path_, in place of the last one.
  void Listen() {
    listener_.reset();
    base::Result<std::shared_ptr<ipc::UAPIListener>> listener = ipc::UAPIListenAt(path_);
    ASSERT_TRUE(listener.ok()) << listener.error().Message();
    listener_ = *listener;
  }

  // An accept that fails once for each true in fails (in order) and else takes the listener's
  // next connection; the last entry holds for every later call.
  UAPIServer::Accept Scripted(std::vector<bool> fails) {
    return [this, fails = std::move(fails)]() -> base::Result<std::shared_ptr<ipc::UAPIConn>> {
      bool fail = false;
      {
        base::MutexLock lock(mu_);
        fail = fails[std::min(accepts_, fails.size() - 1)];
        ++accepts_;
        changed_.NotifyAll();
      }
      if (fail) return failure_;
      return listener_->Accept();
    };
  }
  UAPIServer::Handler CountServed() {
    return [this](const std::shared_ptr<ipc::UAPIConn>&) {
      base::MutexLock lock(mu_);
      ++served_;
      changed_.NotifyAll();
    };
  }
  void WaitServed(std::size_t n) {
    base::MutexLock lock(mu_);
    changed_.Wait(lock, [&]() REQUIRES(mu_) { return served_ >= n; });
  }
  void WaitAccepts(std::size_t n) {
    base::MutexLock lock(mu_);
    changed_.Wait(lock, [&]() REQUIRES(mu_) { return accepts_ >= n; });
  }
  std::size_t Accepts() {
    base::MutexLock lock(mu_);
    return accepts_;
  }

  testsupport::TempDir temp_{"wgaccept"};
  const std::string root_ = temp_.path().string();
  const std::string path_ = root_ + "/wg0.sock";
  const base::Error failure_ = ::cv::wireguard::namedpipe::PathError("accept", path_, EMFILE);
  std::shared_ptr<ipc::UAPIListener> listener_;
  base::Mutex mu_;
  base::CondVar changed_;
  std::size_t accepts_ GUARDED_BY(mu_) = 0;
  std::size_t served_ GUARDED_BY(mu_) = 0;
};

TEST_F(UAPIServerAcceptTest, ServesAfterFailedAcceptsAndWarnsOncePerRunOfFailures) {
  logging::test::LogCapture capture;
  capture.Init();
  struct Case {
    const char* name;
    std::vector<bool> fails;  // per accept; false takes a client
    std::size_t clients;
    std::size_t want_warnings;
  };
  const Case cases[] = {
      {"one failure", {true, false}, 1, 1},
      {"a run of failures", {true, true, true, true, false}, 1, 1},
      {"two runs", {true, true, false, true, true, true, false}, 2, 2},
      {"no failure", {false}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listen();
    {
      base::MutexLock lock(mu_);
      accepts_ = served_ = 0;
    }
    const std::size_t before = logging::test::Lines(capture.Console()).size();
    std::vector<std::unique_ptr<::cv::wireguard::namedpipe::Conn>> clients;
    for (std::size_t i = 0; i < c.clients; ++i) {
      auto client = ::cv::wireguard::namedpipe::DialConfig{}.DialTimeout(path_, 0s);
      ASSERT_TRUE(client.ok()) << client.error().Message();
      clients.push_back(std::move(*client));
    }
    UAPIServer server(listener_, {.accept = Scripted(c.fails)}, CountServed(),
                      logging::NewLogger("WG"));
    WaitServed(c.clients);
    server.Close();

    std::vector<std::string> lines = logging::test::Lines(capture.Console());
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    const std::string want = "Error accepting UAPI connection: " + failure_.Message();
    std::size_t warnings = 0;
    for (const std::string& line : lines) {
      if (line.find("WARN") != std::string::npos && line.ends_with(want)) ++warnings;
    }
    EXPECT_EQ(warnings, c.want_warnings) << capture.Console();
  }
}

TEST_F(UAPIServerAcceptTest, CloseCutsThePauseAfterAFailedAcceptShort) {
  // A pause no test outlasts: the accept task can only end it by Close.
  auto server = std::make_unique<UAPIServer>(
      listener_,
      UAPIServer::Accepting{.accept = Scripted({true}), .first_pause = 24h, .max_pause = 24h},
      CountServed(), logging::NoLogger());
  WaitAccepts(1);
  auto closed = std::async(std::launch::async, [&server] { server->Close(); });
  ASSERT_EQ(closed.wait_for(60s), std::future_status::ready) << "Close waited out the pause";
  // No accept again before the pause ended: a failure that stays does not spin.
  EXPECT_EQ(Accepts(), 1u);
}

}  // namespace
}  // namespace cv::component::wireguard
