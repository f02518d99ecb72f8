#include "desktop/internal/agent/client_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/io_errors.h"
#include "base/manual_clock.h"

namespace cv::agent {
namespace {

using std::chrono::seconds;

// A client that only counts its Close.
class ClosingClient final : public AgentClient {
 public:
  explicit ClosingClient(std::atomic<int>& closes) : closes_(closes) {}
  base::Result<runshared::RuntimeInfo> GetAgentInfo(const base::Context&) override {
    return Unused();
  }
  base::Result<runshared::AgentStats> GetAgentStats(const base::Context&) override {
    return Unused();
  }
  base::Result<std::vector<profshared::ProfileBrief>> ListProfiles(const base::Context&) override {
    return Unused();
  }
  base::Result<profshared::Profile> GetProfile(const base::Context&, const std::string&) override {
    return Unused();
  }
  base::Result<profshared::Profile> GetUsedProfile(const base::Context&) override {
    return Unused();
  }
  base::Error ActivateProfile(const base::Context&, const std::string&) override {
    return Unused();
  }
  base::Error DeactivateProfile(const base::Context&, const std::string&) override {
    return Unused();
  }
  base::Error RunUserStartupLifecycle(const base::Context&) override { return Unused(); }
  base::Error RunUserShutdownLifecycle(const base::Context&) override { return Unused(); }
  base::Result<std::unique_ptr<StreamReader>> OpenEventsStream(const base::Context&,
                                                               const std::string&) override {
    return Unused();
  }
  base::Result<runtime::NodeEventSubscription> SubscribeProfileEvents(const base::Context&,
                                                                      const std::string&) override {
    return Unused();
  }
  base::Result<runshared::Nodes> GetProfileAllNodes(const base::Context&,
                                                    const std::string&) override {
    return Unused();
  }
  base::Result<runshared::Node> GetProfileNode(const base::Context&, const std::string&,
                                               const std::string&) override {
    return Unused();
  }
  base::Result<runshared::Node> ReplaceProfileNodeConnectivityTargets(
      const base::Context&, const std::string&, const std::string&,
      const runshared::NodeConnectivityTargetUpdate&) override {
    return Unused();
  }
  void Close() override { ++closes_; }

 private:
  static base::Error Unused() { return base::Error::New("unused"); }
  std::atomic<int>& closes_;
};

TEST(ClientProvider, SpacesCreationAttemptsByTheRetryInterval) {
  auto clock = std::make_shared<base::ManualClock>();
  int calls = 0;
  std::atomic<int> closes = 0;
  bool fail = true;
  ClientProvider p(
      kRetryInterval,
      [&]() -> base::Result<std::shared_ptr<AgentClient>> {
        ++calls;
        if (fail) return base::Error::New("cannot connect; is 'corvad' running?");
        return std::shared_ptr<AgentClient>(std::make_shared<ClosingClient>(closes));
      },
      clock);
  EXPECT_EQ(p.RetryInterval(), seconds(3));
  EXPECT_EQ(p.Ensure().error().Message(), "cannot connect; is 'corvad' running?");
  clock->Advance(seconds(1));
  EXPECT_EQ(p.Ensure().error().Message(), "cannot connect; is 'corvad' running?");
  EXPECT_EQ(calls, 1);
  clock->Advance(seconds(2));  // 3 s after the attempt began
  fail = false;
  base::Result<std::shared_ptr<AgentClient>> made = p.Ensure();
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(*p.Ensure(), *made);  // cached
  EXPECT_EQ(calls, 2);

  p.Invalidate();
  EXPECT_EQ(closes, 1);
  fail = true;
  EXPECT_FALSE(p.Ensure().ok());  // at once after Invalidate
  EXPECT_EQ(calls, 3);
  p.Invalidate();  // no client: nothing to close
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(p.Ensure().ok());
  EXPECT_EQ(calls, 4);
}

TEST(ClientProvider, AFactoryWithoutErrorTextStillSpacesAttempts) {
  auto clock = std::make_shared<base::ManualClock>();
  int calls = 0;
  ClientProvider p(
      kRetryInterval,
      [&]() -> base::Result<std::shared_ptr<AgentClient>> {
        ++calls;
        return base::Error::New("agent not reachable");
      },
      clock);
  EXPECT_FALSE(p.Ensure().ok());
  EXPECT_EQ(p.Ensure().error().Message(), "agent not reachable");
  EXPECT_EQ(calls, 1);
}

TEST(ClientProvider, WaitsOneRetryIntervalOrUntilTheContextEnds) {
  auto clock = std::make_shared<base::ManualClock>();
  ClientProvider p(
      kRetryInterval, [] { return base::Error::New("x"); }, clock);
  bool passed = false;
  std::jthread waiter([&] { passed = p.WaitForRetry(base::Background()); });
  clock->WaitForTimers(1);
  clock->Advance(seconds(3));
  waiter.join();
  EXPECT_TRUE(passed);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread cancelled([&] { passed = p.WaitForRetry(ctx); });
  clock->WaitForTimers(1);
  cancel();
  cancelled.join();
  EXPECT_FALSE(passed);
}

TEST(IsTransportLikeError, TellsTransportFailuresFromAnswers) {
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"none", base::Error(), false},
      {"wraps EOF", base::Errorf("read body: {}", base::ErrEOF), true},
      {"deadline", base::Wrap(base::DeadlineExceeded, "get"), true},
      {"reset in any case", base::Error::New("read: Connection RESET by peer"), true},
      {"factory", base::Error::New("cannot connect; is 'corvad' running and reachable at x?"),
       true},
      {"unexpected eof", base::Error::New("Unexpected EOF"), true},
      {"missing socket", base::Error::New("dial unix /run/x: no such file or directory"), true},
      {"broken pipe", base::Error::New("write: broken pipe"), true},
      {"refused", base::Error::New("dial tcp4 localhost:5180: connect: connection refused"), true},
      {"agent answer", base::Error::New("unauthorized: invalid token"), false},
      {"blanks", base::Error::New("   "), false},
      {"refused otherwise", base::Error::New("the agent refused the connection"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTransportLikeError(c.err), c.want);
  }
}

}  // namespace
}  // namespace cv::agent
