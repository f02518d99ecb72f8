#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "pkg/api/apiclient/canned_server_testing.h"
#include "pkg/api/apiclient/client.h"

namespace cv::apiclient {
namespace {

using testing::CannedServer;

class DiscoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    healthy_ = new CannedServer();
    html_ = new CannedServer();
  }
  static void TearDownTestSuite() {
    delete healthy_;
    delete html_;
    healthy_ = html_ = nullptr;
  }
  void SetUp() override {
    if (!healthy_->ok() || !html_->ok()) GTEST_SKIP() << "the canned servers did not start";
    healthy_->SetRules({});
    html_->SetRules({{"/health",
                      {{"status", 200},
                       {"headers", {{"Content-Type", "text/html"}}},
                       {"body", "<html><body>ok</body></html>"}}}});
    healthy_->ClearRecord();
    html_->ClearRecord();
  }

  // A loopback port that nothing listens on.
  static int ClosedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  inline static CannedServer* healthy_ = nullptr;
  inline static CannedServer* html_ = nullptr;
};

TEST_F(DiscoveryTest, TheFirstHealthyCandidateWinsInTheFirstPass) {
  struct Case {
    std::string name;
    std::vector<std::string> candidates;
    std::string want_req_url;
    int html_probes;
  };
  const std::vector<Case> cases = {
      {"unparsable first", {"%zz not a url", healthy_->UnixURL()}, "http://localhost/api/v1", 0},
      {"HTML health page skipped",
       {html_->UnixURL(), healthy_->HTTPURL()},
       healthy_->HTTPURL() + "/api/v1",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    html_->ClearRecord();
    healthy_->ClearRecord();
    auto client = ConnectCandidates(base::Background(), c.candidates, "");
    ASSERT_TRUE(client.ok()) << client.error().Message();
    EXPECT_EQ((*client)->ReqUrl(), c.want_req_url);
    EXPECT_EQ(html_->Count("/health"), c.html_probes);
    // One probe, no sign-in on unix or http.
    EXPECT_EQ(healthy_->Record().size(), 1u);
  }
}

TEST_F(DiscoveryTest, ACancelledContextEndsAfterTheFirstPass) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto client = ConnectCandidates(ctx, {html_->UnixURL()}, "");
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error() == base::Canceled);
  EXPECT_LE(html_->Count("/health"), 1);
}

// A clock on which every wait ends at once, counting the waits.
class CountingClock final : public base::TimeSource {
 public:
  base::Time Now() const override { return inner_.Now(); }
  std::shared_ptr<base::ClockTimer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    ++waits;
    auto timer = inner_.AfterFunc(d, std::move(fn));
    inner_.Advance(d);
    return timer;
  }
  std::shared_ptr<base::Ticker> NewTicker(base::Duration period) override {
    return inner_.NewTicker(period);
  }

  std::atomic<int> waits = 0;

 private:
  base::ManualClock inner_;
};

TEST_F(DiscoveryTest, RefusedCandidatesAreReportedWithoutWaiting) {
  const std::string https = "https://localhost:" + std::to_string(ClosedPort());
  const std::string missing = "unix:///nonexistent-cv-apiclient/agent.sock";
  struct Case {
    std::string name;
    std::vector<std::string> candidates;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a missing socket file", {missing}, missing},
      {"a closed port, the last parsable candidate named", {missing, https, "%zz"}, https},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<CountingClock>();
    auto client = ConnectCandidates(base::Background(), c.candidates, "", {.clock = clock});
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Message(),
              "cannot connect; is 'corvad' running and reachable at " + c.want + "?");
    EXPECT_EQ(clock->waits, 0);
  }
}

TEST_F(DiscoveryTest, NoAgentAfterFivePasses) {
  const std::string https = "https://localhost:" + std::to_string(ClosedPort());
  struct Case {
    std::string name;
    std::vector<std::string> candidates;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty list", {}, "agent not reachable"},
      {"an HTML health page is no agent",
       {html_->UnixURL()},
       "cannot connect; is 'corvad' running and reachable at " + html_->UnixURL() + "?"},
      {"one candidate that answers keeps the passes going",
       {"unix:///nonexistent-cv-apiclient/agent.sock", html_->UnixURL(), https, "%zz"},
       "cannot connect; is 'corvad' running and reachable at " + https + "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    html_->ClearRecord();
    // The four waits between the passes, each a second on the client's clock.
    auto clock = std::make_shared<base::ManualClock>();
    std::thread passes([&clock] {
      for (int wait = 0; wait < 4; ++wait) {
        clock->WaitForTimers(1);
        clock->Advance(std::chrono::seconds(1));
      }
    });
    auto client = ConnectCandidates(base::Background(), c.candidates, "", {.clock = clock});
    passes.join();
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Message(), c.want);
    EXPECT_EQ(clock->PendingTimers(), 0);
  }
  EXPECT_EQ(html_->Count("/health"), 5);
}

}  // namespace
}  // namespace cv::apiclient
