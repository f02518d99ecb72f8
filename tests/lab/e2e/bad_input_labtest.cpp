// A running daemon fed hostile input by local users and by a peer through the tunnel: an
// oversized chunked trailer, deeply nested JSON on every route that takes a body, a flood of idle
// connections from one user while another user is served, a deeply nested signaling frame. The
// daemon keeps answering its health route and its tunnel keeps carrying pings.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/unique_fd.h"
#include "tests/api/unix_http.h"
#include "tests/lab/command.h"
#include "tests/lab/e2e/e2e_fixture.h"

namespace cv::lab::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kNobody = 65534;

base::UniqueFd ConnectUnix(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) return {};
  return fd;
}

// Sends request as it stands and reads until the daemon closes, at most 20 s.
std::string RawExchange(const std::string& path, const std::string& request) {
  base::UniqueFd fd = ConnectUnix(path);
  if (fd.get() < 0) return {};
  const timeval limit{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof(buffer), 0)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer;
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class BadInputLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    base::Result<std::unique_ptr<Lab>> made = Lab::Create("info");
    ASSERT_TRUE(made.ok()) << made.error().Message();
    lab_ = std::move(*made);
    for (int n : {kA, kB}) {
      base::Error err = lab_->Start(n);
      ASSERT_FALSE(err) << kNodeSpecs[n].name << ": " << err.Message();
    }
    for (auto [from, to] : {std::pair{kA, kB}, std::pair{kB, kA}}) {
      base::Result<PeerRow> row = lab_->AwaitPeer(from, to, LinkIs("direct"));
      ASSERT_TRUE(row.ok()) << row.error().Message();
    }
  }
  void TearDown() override {
    if (lab_ && HasFailure()) lab_->PrintLogTails({kA, kB});
    lab_.reset();
  }

  std::string Socket() const { return lab_->NodePath(kA, "corvad.sock"); }

  // Pings from one node to the other until one crosses, within a watchdog of 120 s: a
  // reconnecting node takes a while to bring its tunnel up again.
  void ExpectPingCrosses(int from, int to) const {
    base::Result<std::string> ping = base::Error::New("not tried");
    for (int i = 0; i < 60 && !ping.ok(); ++i) {
      ping = lab_->Node(from).Exec({"ping", "-c", "1", "-W", "2", kNodeSpecs[to].tunnel_address});
    }
    EXPECT_TRUE(ping.ok()) << kNodeSpecs[from].name << " -> " << kNodeSpecs[to].name << ": "
                           << (ping.ok() ? "" : ping.error().Message());
  }

  void ExpectHealthyAndPinging() const {
    base::Result<apitest::HTTPAnswer> health = apitest::UnixHTTP(Socket(), "GET", "/api/v1/health");
    ASSERT_TRUE(health.ok()) << health.error().Message();
    EXPECT_EQ(health->status, 200);
    ExpectPingCrosses(kA, kB);
    ExpectPingCrosses(kB, kA);
  }

  // The status of a health request by the unprivileged user, within a 10 s watchdog.
  std::string HealthAsNobody() const {
    base::Result<CommandResult> curl = RunCommand(
        {"setpriv", fmt::format("--reuid={}", kNobody), fmt::format("--regid={}", kNobody),
         "--clear-groups", "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
         "10", "--unix-socket", Socket(), "http://localhost/api/v1/health"});
    return curl.ok() ? curl->out : curl.error().Message();
  }

  std::unique_ptr<Lab> lab_;
};

TEST_F(BadInputLabTest, HostileRequestsAndFramesLeaveTheDaemonServing) {
  // A trailer field longer than any header may be.
  const std::string trailer = fmt::format(
      "POST /api/v1/health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
      "X-T: {}\r\n\r\n",
      std::string(70000, 'a'));
  RawExchange(Socket(), trailer);

  // Deeply nested JSON on every route that reads a body. (The user's start-up takes a body too but
  // reads none: it would only disconnect the node as its launch preset says.)
  base::Result<apitest::HTTPAnswer> profiles =
      apitest::UnixHTTP(Socket(), "GET", "/api/v1/profiles");
  ASSERT_TRUE(profiles.ok()) << profiles.error().Message();
  base::Json listed = profiles->Json();
  if (listed.is_object() && listed.contains("data")) listed = listed["data"];
  ASSERT_TRUE(listed.is_array() && !listed.empty()) << profiles->body;
  const std::string id = listed[0].value("id", "");
  const std::string serial = kNodeSpecs[kB].serial;
  const std::string node = fmt::format("/api/v1/profiles/{}/nodes/{}", id, serial);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"PATCH", "/api/v1/system/config"},
      {"PATCH", "/api/v1/user/config"},
      {"PATCH", "/api/v1/profiles/" + id},
      {"PATCH", node},
      {"PUT", node + "/connectivity-targets"},
      {"POST", fmt::format("/api/v1/profiles/{}/dns/trace", id)},
      {"POST", fmt::format("/api/v1/profiles/{}/networks", id)},
      {"POST", fmt::format("/api/v1/profiles/{}/connectivity-targets", id)},
      {"POST", "/api/v1/diagnostics/support"},
  };
  const std::string deep = Nested(20000);
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(method + " " + target);
    base::Result<apitest::HTTPAnswer> answer =
        apitest::UnixHTTP(Socket(), method, target, deep, {{"Content-Type", "application/json"}});
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    EXPECT_GE(answer->status, 400);
    EXPECT_LT(answer->status, 500);
  }

  // One user's 2,000 idle connections leave another user served.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 8192));
  ::setrlimit(RLIMIT_NOFILE, &files);
  // The socket is root's only; open it to the second user as a group-shared socket would be.
  fs::permissions(Socket(), fs::perms::others_read | fs::perms::others_write,
                  fs::perm_options::add);
  for (fs::path p = fs::path(Socket()).parent_path(); p != p.root_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  {
    std::vector<base::UniqueFd> flood;
    for (int i = 0; i < 2000; ++i) flood.push_back(ConnectUnix(Socket()));
    EXPECT_EQ(HealthAsNobody(), "200");
  }

  // A signaling frame nested as deep as its size allows, sent by b through the tunnel to a, once
  // the tunnel carries traffic again.
  ExpectPingCrosses(kB, kA);
  const int depth = 8190;
  const std::string frame_script = fmt::format(
      "import socket,struct,time\n"
      "p=b'['*{0}+b']'*{0}\n"
      "s=socket.create_connection(('{1}',21820),timeout=10)\n"
      "s.sendall(struct.pack('>I',len(p))+p)\n"
      "time.sleep(1)\n",
      depth, kNodeSpecs[kA].tunnel_address);
  base::Result<std::string> sent = lab_->Node(kB).Exec({"python3", "-c", frame_script});
  EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error().Message());

  ExpectHealthyAndPinging();
}

}  // namespace
}  // namespace cv::lab::e2e
