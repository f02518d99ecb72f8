#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "base/strings.h"
#include "wireguard/conn/addr_endpoint.h"
#include "wireguard/device/device.h"
#include "wireguard/device/testing_util.h"
#include "wireguard/device/uapi_error.h"

namespace cv::wireguard::device {
namespace {

// A bind that only parses endpoints; its Close can be made to fail.
class FakeBind final : public conn::Bind {
 public:
  int BatchSize() const override { return 1; }
  base::Error Close() override {
    return close_fails ? base::Error::New("bind busy") : base::Error();
  }
  base::Result<conn::OpenResult> Open(std::uint16_t port) override {
    return conn::OpenResult{{}, port};
  }
  base::Result<conn::EndpointPtr> ParseEndpoint(std::string_view text) override {
    auto addr_port = base::ParseAddrPort(text);
    if (!addr_port.ok()) return addr_port.error();
    return conn::EndpointPtr(std::make_shared<conn::AddrPortEndpoint>(*addr_port));
  }
  base::Error Send(std::span<const std::span<const std::uint8_t>>,
                   const conn::EndpointPtr&) override {
    return {};
  }
  base::Error SetMark(std::uint32_t) override { return {}; }

  std::atomic<bool> close_fails{false};
};

// One end of a socket pair as the handler's connection.
class FdConn final : public ipc::UAPIConn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { Close(); }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return base::Errorf("read: {}", std::strerror(errno));
    return static_cast<std::size_t>(n);
  }
  base::Error Write(std::span<const std::uint8_t> buf) override {
    while (!buf.empty()) {
      const ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
      if (n < 0) return base::Errorf("write: {}", std::strerror(errno));
      buf = buf.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  void Close() override {
    if (!closed_.exchange(true)) ::close(fd_);
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

class LogCapture {
 public:
  Logger MakeLogger() {
    return Logger{LogFunction([this](std::string_view line) { Add("V: ", line); }),
                  LogFunction([this](std::string_view line) { Add("E: ", line); })};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  void Add(std::string_view level, std::string_view line) {
    std::lock_guard lock(mu_);
    text_.append(level).append(line).append("\n");
  }
  mutable std::mutex mu_;
  std::string text_;
};

std::string NewPublicKeyHex() { return base::HexLower(NewPrivateKey().value().PublicKey()); }

class UAPITest : public ::testing::Test {
 protected:
  UAPITest() : device_(log_.MakeLogger()) { DeviceTestPeer::SetBind(device_, bind_); }

  ~UAPITest() override {
    bind_->close_fails = false;
    if (client_ >= 0) ::close(client_);
    if (server_.joinable()) server_.join();
  }

  // Serves one end of a socket pair with IpcHandle on a thread of its own.
  void Connect() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[1];
    server_ =
        std::thread([this, conn = std::make_shared<FdConn>(fds[0])] { device_.IpcHandle(conn); });
  }

  void Send(std::string_view request) {
    EXPECT_EQ(::send(client_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }

  // The next reply, up to its blank line; "<closed>" when the handler closed the connection
  // instead.
  std::string Reply() {
    std::size_t end;
    while ((end = pending_.find("\n\n")) == std::string::npos) {
      pollfd pfd{client_, POLLIN, 0};
      if (::poll(&pfd, 1, 5000) != 1) return "<timeout>";
      char buf[4096];
      const ssize_t n = ::read(client_, buf, sizeof buf);
      if (n <= 0) return std::exchange(pending_, "") + "<closed>";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    std::string reply = pending_.substr(0, end + 2);
    pending_.erase(0, end + 2);
    return reply;
  }

  std::string Exchange(std::string_view request) {
    Send(request);
    return Reply();
  }

  void MustSet(const std::string& text) {
    base::Error err = device_.IpcSet(text);
    ASSERT_FALSE(err) << err.Message();
  }

  std::string MustGet() {
    auto text = device_.IpcGet();
    EXPECT_TRUE(text.ok()) << text.error().Message();
    return text.ok() ? *text : "";
  }

  LogCapture log_;
  std::shared_ptr<FakeBind> bind_ = std::make_shared<FakeBind>();
  Device device_;
  int client_ = -1;
  std::string pending_;  // read from the connection, not yet taken as a reply
  std::thread server_;
};

TEST(IPCErrorTest, CarriesCodeAndCause) {
  const base::Error cause = base::Error::New("bind busy");
  const base::Error err = IpcErrorf(kIpcErrorPortInUse, "failed to set listen_port: {}", cause);
  EXPECT_EQ(err.Message(), "IPC error -98: failed to set listen_port: bind busy");
  EXPECT_TRUE(err.Is(cause));
  EXPECT_EQ(IpcErrorCode(err), -98);
  EXPECT_EQ(IpcErrorCode(base::Error::New("plain")), kIpcErrorUnknown);
  EXPECT_EQ(IpcErrorCode(base::Error()), 0);
}

TEST_F(UAPITest, ErrorNumbersOverASocket) {
  const std::string peer = NewPublicKeyHex();
  struct Case {
    std::string name;
    std::string request;
    std::string want_reply;
    std::string want_log;  // a text the error log holds afterwards
    bool bind_close_fails = false;
  };
  const Case cases[] = {
      {"trailing byte after get", "get=1\nx", "errno=-22\n\n",
       "IPC error -22: trailing character in UAPI get: 'x'"},
      {"empty set", "set=1\n\n", "errno=0\n\n", ""},
      {"line without equals", "set=1\nlisten_port\n\n", "errno=-71\n\n",
       "IPC error -71: failed to parse line \"listen_port\""},
      {"port out of range", "set=1\nlisten_port=65536\n\n", "errno=-22\n\n",
       "failed to parse listen_port: "},
      {"device key after public_key", "set=1\npublic_key=" + peer + "\nlisten_port=1\n\n",
       "errno=-22\n\n", "IPC error -22: invalid UAPI peer key: listen_port"},
      {"unknown device key", "set=1\nbogus=1\n\n", "errno=-22\n\n",
       "invalid UAPI device key: bogus"},
      {"bad private key", "set=1\nprivate_key=1234\n\n", "errno=-22\n\n",
       "failed to set private_key: "},
      {"bad public key", "set=1\npublic_key=xyz\n\n", "errno=-22\n\n",
       "failed to get peer by public key: "},
      {"fwmark out of range", "set=1\nfwmark=4294967296\n\n", "errno=-22\n\n", "invalid fwmark: "},
      {"replace_peers not true", "set=1\nreplace_peers=yes\n\n", "errno=-22\n\n",
       "failed to set replace_peers, invalid value: yes"},
      {"netmask instead of prefix length",
       "set=1\npublic_key=" + peer + "\nallowed_ip=10.0.0.0/255.255.255.0\n\n", "errno=-22\n\n",
       "failed to set allowed ip: "},
      {"prefix length too long", "set=1\npublic_key=" + peer + "\nallowed_ip=10.0.0.0/33\n\n",
       "errno=-22\n\n", "failed to set allowed ip: "},
      {"bad endpoint", "set=1\npublic_key=" + peer + "\nendpoint=nowhere\n\n", "errno=-22\n\n",
       "failed to set endpoint nowhere: "},
      {"keepalive out of range",
       "set=1\npublic_key=" + peer + "\npersistent_keepalive_interval=65536\n\n", "errno=-22\n\n",
       "failed to set persistent keepalive interval: "},
      {"protocol version 2", "set=1\npublic_key=" + peer + "\nprotocol_version=2\n\n",
       "errno=-22\n\n", "invalid protocol version: 2"},
      {"bind update fails", "set=1\nlisten_port=51820\n\n", "errno=-98\n\n",
       "IPC error -98: failed to set listen_port: bind busy", true},
      {"get still works", "get=1\n\n", "errno=0\n\n", ""},
  };
  Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bind_->close_fails = c.bind_close_fails;
    std::string reply = Exchange(c.request);
    // A get reply holds the configuration first.
    if (reply.size() > c.want_reply.size() && c.request.starts_with("get=1\n\n")) {
      reply = reply.substr(reply.size() - c.want_reply.size());
    }
    EXPECT_EQ(reply, c.want_reply);
    if (!c.want_log.empty()) {
      EXPECT_NE(log_.Text().find(c.want_log), std::string::npos) << c.want_log;
    }
  }
}

TEST_F(UAPITest, OverlongLineFailsWithIOErrorAndLeftoverClosesTheConnection) {
  Connect();
  const std::string reply = Exchange("set=1\nlisten_port=" + std::string(70000, '1') + "\n\n");
  EXPECT_EQ(reply, "errno=-5\n\n");
  EXPECT_NE(log_.Text().find("IPC error -5: failed to read input: "), std::string::npos);
  // The rest of the line cannot be read as an operation either.
  EXPECT_EQ(Reply(), "<closed>");
}

TEST_F(UAPITest, OperationsSentTogetherAreAllAnswered) {
  Connect();
  Send("set=1\nlisten_port=7\n\nget=1\n\n");
  EXPECT_EQ(Reply(), "errno=0\n\n");
  EXPECT_EQ(Reply(), "listen_port=7\nerrno=0\n\n");
}

TEST_F(UAPITest, RestOfAFailedSetIsSkippedAndNeverLogged) {
  Connect();
  std::string request = "set=1\nbogus=1\n";
  std::vector<std::string> secrets;
  for (int i = 0; i < 100; ++i) {  // well past one read block
    secrets.push_back(NewPublicKeyHex());
    request += "preshared_key=" + secrets.back() + "\npublic_key=" + NewPublicKeyHex() + "\n";
  }
  Send(request + "\nget=1\n\n");
  EXPECT_EQ(Reply(), "errno=-22\n\n");
  EXPECT_EQ(Reply(), "errno=0\n\n");  // no peer was made
  const std::string text = log_.Text();
  EXPECT_EQ(text.find("invalid UAPI operation"), std::string::npos) << text;
  for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos);
}

TEST_F(UAPITest, FailedSetAnswersBeforeItsBlankLine) {
  Connect();
  EXPECT_EQ(Exchange("set=1\nlisten_port=x\nlisten_port=1\n"), "errno=-22\n\n");
  Send("\n");
  EXPECT_EQ(Exchange("get=1\n\n"), "errno=0\n\n");  // the line after the bad one was skipped
}

TEST_F(UAPITest, InvalidOperationClosesConnectionAndRedactsKeys) {
  Connect();
  const std::string secret = NewPublicKeyHex();
  EXPECT_EQ(Exchange("private_key=" + secret + "\n"), "<closed>");
  const std::string text = log_.Text();
  EXPECT_NE(text.find("E: invalid UAPI operation: private_key=(redacted)\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find(secret), std::string::npos);
}

// The get reply as device lines and, per public key, the peer's lines.
struct Config {
  std::multiset<std::string> device;
  std::map<std::string, std::multiset<std::string>> peers;
};

Config ParseGet(std::string_view text) {
  Config config;
  std::multiset<std::string>* block = &config.device;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.starts_with("public_key=")) {
      block = &config.peers[line.substr(11)];
    } else if (!line.empty() && line != "errno=0") {
      block->insert(line);
    }
  }
  return config;
}

TEST_F(UAPITest, SetThenGetRoundTripsOverASocket) {
  const NoisePrivateKey own = NewPrivateKey().value();
  const std::string peer_a = NewPublicKeyHex();
  const std::string peer_b = NewPublicKeyHex();
  const std::string psk = NewPublicKeyHex();
  Connect();
  ASSERT_EQ(Exchange("set=1\nprivate_key=" + base::HexLower(own) +
                     "\nlisten_port=51820\nfwmark=7\nreplace_peers=true\n"
                     "public_key=" +
                     peer_a + "\npreshared_key=" + psk +
                     "\nendpoint=192.0.2.7:51821\npersistent_keepalive_interval=25\n"
                     "replace_allowed_ips=true\nallowed_ip=10.0.0.1/24\nallowed_ip=fd00::2/128\n"
                     "public_key=" +
                     peer_b + "\nprotocol_version=1\nallowed_ip=10.1.0.0/16\n\n"),
            "errno=0\n\n");

  const std::string reply = Exchange("get=1\n\n");
  ASSERT_TRUE(reply.ends_with("\nerrno=0\n\n")) << reply;
  const Config got = ParseGet(reply);
  EXPECT_EQ(got.device, (std::multiset<std::string>{"private_key=" + base::HexLower(own),
                                                    "listen_port=51820", "fwmark=7"}));
  const std::multiset<std::string> want_a = {"preshared_key=" + psk,
                                             "protocol_version=1",
                                             "endpoint=192.0.2.7:51821",
                                             "last_handshake_time_sec=0",
                                             "last_handshake_time_nsec=0",
                                             "tx_bytes=0",
                                             "rx_bytes=0",
                                             "persistent_keepalive_interval=25",
                                             "allowed_ip=10.0.0.0/24",
                                             "allowed_ip=fd00::2/128"};
  const std::multiset<std::string> want_b = {"preshared_key=" + std::string(64, '0'),
                                             "protocol_version=1",
                                             "last_handshake_time_sec=0",
                                             "last_handshake_time_nsec=0",
                                             "tx_bytes=0",
                                             "rx_bytes=0",
                                             "persistent_keepalive_interval=0",
                                             "allowed_ip=10.1.0.0/16"};
  EXPECT_EQ(got.peers, (std::map<std::string, std::multiset<std::string>>{{peer_a, want_a},
                                                                          {peer_b, want_b}}));
}

TEST_F(UAPITest, GetShowsCountersAndHandshakeTime) {
  const std::string peer = NewPublicKeyHex();
  MustSet("public_key=" + peer + "\n");
  NoisePublicKey key;
  ASSERT_FALSE(key.FromHex(peer));
  const auto record = device_.LookupPeer(key);
  ASSERT_TRUE(record);
  record->last_handshake_nano = 1'700'000'000'000'000'000;  // whole seconds: nsec 0 is shown
  record->tx_bytes = 1234;
  record->rx_bytes = 5678;
  const Config got = ParseGet(MustGet());
  ASSERT_EQ(got.peers.count(peer), 1u);
  const auto& lines = got.peers.at(peer);
  for (const char* want : {"last_handshake_time_sec=1700000000", "last_handshake_time_nsec=0",
                           "tx_bytes=1234", "rx_bytes=5678"}) {
    EXPECT_EQ(lines.count(want), 1u) << want;
  }
  EXPECT_TRUE(got.device.empty());  // no key, port 0, no mark: peer lines only
}

TEST_F(UAPITest, SetSemantics) {
  const NoisePrivateKey own = NewPrivateKey().value();
  const std::string own_public = base::HexLower(own.PublicKey());
  const std::string a = NewPublicKeyHex();
  const std::string b = NewPublicKeyHex();
  const std::string fresh = NewPublicKeyHex();
  struct Case {
    std::string name;
    std::string request;
    std::int64_t want_code;
    std::vector<std::string> want;      // lines of the get that follows
    std::vector<std::string> want_not;  // texts it must not hold
  };
  const Case cases[] = {
      {"own public key is a placeholder",
       "public_key=" + own_public + "\nallowed_ip=10.9.0.0/16\n",
       0,
       {},
       {own_public, "10.9.0.0"}},
      {"update_only leaves no new peer",
       "public_key=" + fresh + "\nupdate_only=true\n",
       0,
       {},
       {fresh}},
      {"update_only updates an existing peer",
       "public_key=" + a + "\nupdate_only=true\npersistent_keepalive_interval=5\n",
       0,
       {"persistent_keepalive_interval=5"},
       {}},
      {"removing a prefix held by another peer does nothing",
       "public_key=" + a + "\nallowed_ip=-10.2.0.0/16\n",
       0,
       {"allowed_ip=10.2.0.0/16"},
       {}},
      {"removing own prefix",
       "public_key=" + a + "\nallowed_ip=-10.1.0.0/16\n",
       0,
       {},
       {"10.1.0.0/16"}},
      {"replace_allowed_ips not true keeps prefixes",
       "public_key=" + b + "\nreplace_allowed_ips=yes\n",
       -22,
       {"allowed_ip=10.2.0.0/16"},
       {}},
      {"failing third line keeps the first two",
       "public_key=" + b + "\nallowed_ip=10.3.0.0/16\nbogus=1\nallowed_ip=10.4.0.0/16\n",
       -22,
       {"allowed_ip=10.3.0.0/16"},
       {"10.4.0.0"}},
      {"remove",
       "public_key=" + b + "\nremove=true\nallowed_ip=10.5.0.0/16\n",
       0,
       {},
       {b, "10.5.0.0", "10.2.0.0"}},
  };
  MustSet("private_key=" + base::HexLower(own) + "\npublic_key=" + a +
          "\nallowed_ip=10.1.0.0/16\n" + "public_key=" + b + "\nallowed_ip=10.2.0.0/16\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IpcErrorCode(device_.IpcSet(c.request)), c.want_code);
    const std::string got = MustGet();
    for (const std::string& line : c.want) {
      EXPECT_NE(got.find("\n" + line + "\n"), std::string::npos) << line << "\n" << got;
    }
    for (const std::string& text : c.want_not) {
      EXPECT_EQ(got.find(text), std::string::npos) << text << "\n" << got;
    }
  }
  EXPECT_NE(log_.Text().find(" - UAPI: Removing all allowedips\nE: IPC error -22: failed to "
                             "replace allowedips, invalid value: yes"),
            std::string::npos);
}

TEST_F(UAPITest, ConcurrentGetsAndSets) {
  const std::string peer = NewPublicKeyHex();
  MustSet("public_key=" + peer + "\nallowed_ip=10.0.0.0/8\n");
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if (t == 0) {
          const std::string keepalive = std::to_string(i + 1);
          if (device_.IpcSet("public_key=" + peer + "\npersistent_keepalive_interval=" + keepalive +
                             "\nallowed_ip=10." + keepalive + ".0.0/16\n")) {
            failed = true;
          }
        } else if (!device_.IpcGet().ok()) {
          failed = true;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(failed);
  EXPECT_NE(MustGet().find("persistent_keepalive_interval=50\n"), std::string::npos);
}

}  // namespace
}  // namespace cv::wireguard::device
