// Helpers for this package's tests: a runtime context over a temporary folder, the log records
// of a test, recording fake components named like the system's, factory lists of them, and a
// watchdog whose intervals end only when the test ends them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/mutex.h"
#include "logging/config.h"
#include "logging/stream.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/factory.h"
#include "pkg/runtime/component/registry.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/runtime/runshared/runshared_testing.h"
#include "tests/testsupport/threads.h"

namespace cv::component::testing {

// A state type without fields.
// A record without keys: an empty object (inline, since this header has no .cpp).
struct Empty {};
inline void to_json(base::Json& j, const Empty&) { j = base::Json::object(); }
inline void from_json(const base::Json&, Empty&) {}

// What the fakes did, in order: "WG.Start".
class Recorder {
 public:
  void Add(std::string call) {
    base::MutexLock lock(mu_);
    calls_.push_back(std::move(call));
  }
  // The calls since the last Take.
  std::vector<std::string> Take() {
    base::MutexLock lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

class FakeComponent;

// What a fake does beyond recording; an empty hook does nothing (and succeeds).
struct FakeHooks {
  std::function<base::Error(FakeComponent&)> setup = {};
  std::function<base::Error(FakeComponent&)> start = {};
  std::function<void(FakeComponent&)> stop = {};
  std::function<void(FakeComponent&)> cleanup = {};
  std::function<void(FakeComponent&)> query = {};
  std::function<void(FakeComponent&)> reset = {};
  std::function<void(FakeComponent&, const msg::Request&)> update = {};
  std::function<void(FakeComponent&, msg::Report&)> report = {};
  std::function<void(FakeComponent&, msg::Status&)> status = {};
};

class FakeComponent final : public ComponentBase<Empty> {
 public:
  FakeComponent(std::shared_ptr<runshared::Context> context, std::string name,
                std::string_view logger_name, Recorder* recorder, FakeHooks hooks)
      : ComponentBase(std::move(context), std::move(name), logger_name, Empty{}),
        recorder_(recorder),
        hooks_(std::move(hooks)) {}

  using ComponentCore::AfterFunc;
  using ComponentCore::Post;
  using ComponentCore::Watch;

  void Cleanup() override {
    Record("Cleanup");
    if (hooks_.cleanup) hooks_.cleanup(*this);
  }
  void GetReport(msg::Report& report) override {
    Record("GetReport");
    if (hooks_.report) hooks_.report(*this, report);
  }
  void GetStatus(msg::Status& status) override {
    Record("GetStatus");
    if (hooks_.status) hooks_.status(*this, status);
  }
  void Query() override {
    Record("Query");
    if (hooks_.query) hooks_.query(*this);
  }
  void Reset() override {
    Record("Reset");
    if (hooks_.reset) hooks_.reset(*this);
  }
  base::Error Setup() override {
    Record("Setup");
    return hooks_.setup ? hooks_.setup(*this) : base::Error();
  }
  base::Error Start() override {
    Record("Start");
    return hooks_.start ? hooks_.start(*this) : base::Error();
  }
  void Stop() override {
    Record("Stop");
    if (hooks_.stop) hooks_.stop(*this);
  }
  void Update(const msg::Request& request) override {
    Record("Update");
    if (hooks_.update) hooks_.update(*this, request);
  }

 private:
  void Record(std::string_view op) {
    if (recorder_ != nullptr) recorder_->Add(Name() + "." + std::string(op));
  }

  Recorder* const recorder_;
  const FakeHooks hooks_;
};

// The logger name of a system component.
inline std::string_view LoggerNameOf(std::string_view name) {
  static const std::map<std::string_view, std::string_view> names = {
      {"Connectivity", "Conn"},
      {"NetworkInventory", "Discovery"},
      {"NodeCatalog", "Nodes"},
      {"NodeLifecycle", "Nodes"}};
  auto it = names.find(name);
  return it == names.end() ? name : it->second;
}

inline std::shared_ptr<FakeComponent> MakeFake(std::shared_ptr<runshared::Context> context,
                                               std::string name, Recorder* recorder = nullptr,
                                               FakeHooks hooks = {}) {
  const std::string logger(LoggerNameOf(name));
  return MakeComponent<FakeComponent>(std::move(context), std::move(name), logger, recorder,
                                      std::move(hooks));
}

// The eighteen system rows as fakes with the given hooks; rows named in absent make none.
inline FactoryList SystemFakes(Recorder* recorder, std::map<std::string, FakeHooks> hooks = {},
                               std::set<std::string> absent = {}) {
  FactoryList list;
  for (const SystemRegistration& row : SystemRegistrations()) {
    const std::string name(row.name);
    FakeHooks row_hooks = hooks.contains(name) ? hooks.at(name) : FakeHooks{};
    const bool none = absent.contains(name);
    base::Error err = list.RegisterAfter(
        name, row.after,
        [name, recorder, row_hooks, none](const std::shared_ptr<runshared::Context>& context)
            -> base::Result<std::shared_ptr<ComponentAsync>> {
          if (none) return std::shared_ptr<ComponentAsync>();
          return std::shared_ptr<ComponentAsync>(MakeFake(context, name, recorder, row_hooks));
        });
    EXPECT_FALSE(err) << err.Message();
  }
  return list;
}

// The log records of a test, from the given level (debug by default) up.
class LogLines {
 public:
  explicit LogLines(logging::Level level = logging::kDebugLevel) {
    std::tie(records_, cancel_) =
        logging::SubscribeWithOptions(base::Background(), 4096, level, {});
  }
  ~LogLines() { cancel_(); }

  // The records since the last call, as "logger | LEVEL | message".
  std::vector<std::string> Take() {
    std::vector<std::string> lines;
    while (std::optional<logging::Record> r = records_->TryRecv()) {
      lines.push_back(r->logger + " | " + r->level.CapitalString() + " | " + r->message);
    }
    return lines;
  }
  // The taken lines that contain text.
  std::vector<std::string> Matching(std::string_view text) {
    std::vector<std::string> found;
    for (std::string& line : Take()) {
      if (line.find(text) != std::string::npos) found.push_back(std::move(line));
    }
    return found;
  }

 private:
  base::ChanPtr<logging::Record> records_;
  base::CancelFunc cancel_;
};

// A watchdog whose intervals end only in EndIntervals, so tests see its warnings without waiting.
class ManualIntervals {
 public:
  Watchdog MakeWatchdog(base::Duration interval) {
    return {interval, [this](Completion& completion, base::Duration) { return Wait(completion); }};
  }

  // Waits until n waits are in an interval (a wait that has warned is in its next one).
  void AwaitIntervals(std::size_t n) {
    base::MutexLock lock(mu_);
    waiting_.Wait(lock, [&]() REQUIRES(mu_) { return pending_.size() >= n; });
  }

  // Waits until n waits are in an interval, then ends those intervals.
  void EndIntervals(std::size_t n) {
    base::MutexLock lock(mu_);
    waiting_.Wait(lock, [&]() REQUIRES(mu_) { return pending_.size() >= n; });
    std::map<int, base::CancelFunc> ending = std::exchange(pending_, {});
    lock.Unlock();
    for (const auto& [id, cancel] : ending) cancel();
  }

 private:
  bool Wait(Completion& completion) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    int id;
    {
      base::MutexLock lock(mu_);
      id = next_id_++;
      pending_.emplace(id, cancel);
    }
    waiting_.NotifyAll();
    const bool complete = completion.Wait(ctx);
    base::MutexLock lock(mu_);
    pending_.erase(id);
    // An ended interval counts as passed even when the completion came at the same moment.
    return complete && !ctx.Done();
  }

  base::Mutex mu_;
  base::CondVar waiting_;
  std::map<int, base::CancelFunc> pending_ GUARDED_BY(mu_);
  int next_id_ GUARDED_BY(mu_) = 0;
};

// Waits until the process has n threads; threads that were joined may linger for a moment.
inline void ExpectThreads(int n) {
  for (int i = 0; i < 10000 && testsupport::ThreadCount() != n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(testsupport::ThreadCount(), n);
}

// A runtime context over a temporary folder (state in dir/state), and the records logged.
class ComponentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Records reach the tests through a live stream; the console takes fatal ones only.
    logging::InitLogger({logging::WithLevel(logging::kFatalLevel)});
  }

  void SetUp() override {
    if (!cryptography::testing::IsExecutable(runshared::testing::kOpenssl)) {
      GTEST_SKIP() << "openssl is missing";
    }
    ASSERT_TRUE(runshared::testing::WriteIdentityFiles(dir_.path(), "node-component"));
    auto context = runshared::NewContext("", "system", "System", "ctrl.example", 40000, {},
                                         runshared::testing::PathsIn(dir_.path()));
    ASSERT_TRUE(context.ok()) << context.error().Message();
    context_ = *context;
    (void)lines_.Take();
  }

  std::string StateDir() const { return context_->paths.state_dir; }

  cryptography::testing::TempDir dir_;
  std::shared_ptr<runshared::Context> context_;
  LogLines lines_;
};

}  // namespace cv::component::testing
