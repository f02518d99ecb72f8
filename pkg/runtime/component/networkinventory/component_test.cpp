#include "pkg/runtime/component/networkinventory/component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/filestore/files.h"
#include "pkg/runtime/component/networkinventory/networkinventory_testing.h"

namespace cv::component::networkinventory {
namespace {

using std::chrono::seconds;
using testing::Eventually;
using testing::InventoryTest;

std::string Q(const std::string& s) { return "\"" + s + "\""; }

// A local probe over a fixed table: 22 and 443 answer, 80 refuses, anything else is silent.
// Each probe takes `hold` on the clock, ignoring cancellation when ignore_cancel is set.
struct FakeLocalProbe {
  std::shared_ptr<base::ManualClock> clock;
  base::Duration hold{};
  bool ignore_cancel = false;
  std::shared_ptr<testing::Concurrency> running = std::make_shared<testing::Concurrency>();
  logging::Logger log;

  ProbeFunc Func() {
    return [self = *this](base::Context ctx, base::Addr,
                          std::uint16_t port) -> Task<platdiscovery::TCPProbeResult> {
      return Run(self, ctx, port);
    };
  }
  static Task<platdiscovery::TCPProbeResult> Run(FakeLocalProbe self, base::Context ctx,
                                                 std::uint16_t port) {
    self.running->Enter();
    if (self.hold > base::Duration::zero()) {
      // A named context: GCC 12 mishandles a temporary made in a co_await's arguments.
      const base::Context wait_ctx = self.ignore_cancel ? base::Background() : ctx;
      (void)co_await utils::AsyncSleepOn(*self.clock, wait_ctx, self.hold);
    }
    self.log.Info("probe ended");
    self.running->Leave();
    if (port == 22 || port == 443) co_return platdiscovery::TCPProbeResult{"open", true};
    if (port == 80) co_return platdiscovery::TCPProbeResult{"closed", true};
    co_return platdiscovery::TCPProbeResult{"unknown", false};
  }
};

FakeLocalProbe LocalProbe(std::shared_ptr<base::ManualClock> clock, base::Duration hold = {},
                          bool ignore_cancel = false) {
  FakeLocalProbe probe;
  probe.clock = std::move(clock);
  probe.hold = hold;
  probe.ignore_cancel = ignore_cancel;
  return probe;
}

Dependencies WithProbe(FakeLocalProbe& probe) {
  Dependencies deps;
  deps.probe_local_tcp = probe.Func();
  return deps;
}

TEST_F(InventoryTest, NodeTargetServicesFollowTheProbesAndTheCacheLoadsBack) {
  connectivity_->Set(NodePolicy({22, 80, 443, 8443}));
  FakeLocalProbe probe = LocalProbe(clock_);
  MakeInventory(WithProbe(probe));
  ASSERT_FALSE(component_->StartAsync());
  std::optional<TargetRecord> pending = Target("t-node");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->scan.state, "pending");
  EXPECT_EQ(pending->devices.size(), 1u);  // the node's device at once
  EXPECT_EQ(pending->destination.prefixes, std::vector<std::string>{"100.64.0.5/32"});

  clock_->WaitForTimers(2);  // the initial delay and the cache write
  clock_->Advance(base::Duration::zero());
  ASSERT_TRUE(Eventually([&] {
    std::optional<TargetRecord> t = Target("t-node");
    return t && t->scan.state == "ready";
  }));
  const TargetRecord ready = *Target("t-node");
  EXPECT_EQ(ready.scan.coverage, "full");
  const DeviceRecord& node = *ready.devices.at(DeviceID("t-node", "100.64.0.5"));
  std::vector<std::string> open;
  for (const auto& [key, service] : node.services) {
    if (service->state == "open") open.push_back(key);
  }
  EXPECT_EQ(open, (std::vector<std::string>{"tcp:22", "tcp:443"}));  // 80 closed, 8443 silent
  EXPECT_EQ(probe.running->Total(), 4);

  component_->StopAsync();  // writes at once
  ASSERT_TRUE(std::filesystem::exists(CacheFile()));
  (void)lines_.Take();
  MakeInventory(WithProbe(probe));
  ASSERT_FALSE(component_->StartAsync());
  EXPECT_EQ(lines_.Matching("Loaded local discovery cache").size(), 1u);
  EXPECT_EQ(Target("t-node")->devices.at(node.id)->services.size(), 2u);
  component_->StopAsync();
}

TEST_F(InventoryTest, CacheWritesComeThirtySecondsAfterTheFirstChange) {
  connectivity_->Set(NodePolicy({22}));
  std::mutex mu;
  std::condition_variable written;
  int writes = 0;
  FakeLocalProbe probe = LocalProbe(clock_);
  MakeInventory(WithProbe(probe), [&](const std::string& path, std::string_view data) {
    base::Error err = filestore::WriteFileAtomically(path, data);
    std::lock_guard lock(mu);
    ++writes;
    written.notify_all();
    return err;
  });
  auto writes_now = [&] {
    std::lock_guard lock(mu);
    return writes;
  };
  ASSERT_FALSE(component_->StartAsync());  // the first change: the record is new
  clock_->WaitForTimers(2);
  clock_->Advance(base::Duration::zero());
  ASSERT_TRUE(Eventually([&] { return Target("t-node")->scan.state == "ready"; }));
  clock_->Advance(seconds(10));
  connectivity_->Set(NodePolicy({22, 443}));  // a second change, 10 s later
  ASSERT_TRUE(Eventually([&] {
    return Target("t-node")->candidate_port_count == 2 && Target("t-node")->scan.state == "ready";
  }));
  clock_->Advance(seconds(19));
  EXPECT_EQ(writes_now(), 0);
  clock_->Advance(seconds(1));  // 30 s after the first change
  ASSERT_TRUE(Eventually([&] { return writes_now() == 1; }));
  clock_->Advance(seconds(60));
  EXPECT_EQ(writes_now(), 1);  // nothing changed since
  component_->StopAsync();
  EXPECT_EQ(writes_now(), 1);  // Stop's write finds the cache clean
}

// Writes of the cache file that block, holding the inventory's lock inside the file write,
// until released; reads of it note whether they came while such a write was blocked. Its end
// releases them; the hooks share the state, so writes that end later still find it.
class HeldWrites {
 public:
  explicit HeldWrites(std::string cache_file) : state_(std::make_shared<State>()) {
    state_->cache_file = std::move(cache_file);
  }
  ~HeldWrites() { Release(); }
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;

  filestore::WriteFileFunc Write() const {
    return [state = state_](const std::string& path, std::string_view data) {
      std::unique_lock lock(state->mu);
      ++state->blocked;
      state->cv.notify_all();
      state->cv.wait(lock, [&] { return state->released; });
      --state->blocked;
      return filestore::WriteFileAtomically(path, data);
    };
  }
  filestore::ReadFileFunc Read() const {
    return [state = state_](const std::string& path) {
      {
        std::lock_guard lock(state->mu);
        if (path == state->cache_file && state->blocked > 0) state->read_beside_write = true;
      }
      return filestore::ReadFile(path);
    };
  }
  void WaitBlocked() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->blocked > 0; });
  }
  bool Blocked() const {
    std::lock_guard lock(state_->mu);
    return state_->blocked > 0;
  }
  bool ReadBesideWrite() const {
    std::lock_guard lock(state_->mu);
    return state_->read_beside_write;
  }
  void Release() const {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::string cache_file;
    std::mutex mu;
    std::condition_variable cv;
    int blocked = 0;
    bool released = false;
    bool read_beside_write = false;
  };
  std::shared_ptr<State> state_;
};

// Stops the component on a thread of its own, moving the clock over each of Stop's waits as it
// comes once may_advance holds; whether Stop returned after at most its two waits. When it did
// not, release lets it end.
bool StopWithinItsWaits(
    Component& component, base::ManualClock& clock, const std::function<void()>& release,
    const std::function<bool()>& may_advance = [] { return true; }) {
  std::atomic<bool> stopped = false;
  std::thread stopper([&] {
    component.StopAsync();
    stopped = true;
  });
  bool returned = false;
  for (int waits = 0; waits <= 2; ++waits) {
    if (!Eventually([&] {
          return stopped || (clock.HasTimerAt(clock.Now().Add(kWaitLimit)) && may_advance());
        })) {
      break;
    }
    if (stopped) {
      returned = true;
      break;
    }
    clock.Advance(kWaitLimit);
  }
  if (!returned) release();
  stopper.join();
  return returned;
}

TEST_F(InventoryTest, AStuckWriteHoldsUpNeitherStopNorTheWriteTimerAndTheNextLoadWaitsForIt) {
  connectivity_->Set(NodePolicy({22}));
  HeldWrites writes(CacheFile());
  FakeLocalProbe probe = LocalProbe(clock_);
  MakeInventory(WithProbe(probe), writes.Write(), writes.Read());
  ASSERT_FALSE(component_->StartAsync());  // the new record arms the 30 s write timer
  clock_->WaitForTimers(2);
  clock_->Advance(base::Duration::zero());
  ASSERT_TRUE(Eventually([&] { return Target("t-node")->scan.state == "ready"; }));

  // Stop's write blocks; Stop returns after its wait for it. The scheduler ends first, so it
  // does not wait for the write, nor the next Start for the scheduler.
  component::testing::LogLines trace(logging::kTraceLevel);
  bool scheduler_ended = false;
  ASSERT_TRUE(StopWithinItsWaits(
      *component_, *clock_, [&] { writes.Release(); },
      [&] {
        scheduler_ended =
            scheduler_ended || !trace.Matching("Local discovery scheduler stopping").empty();
        return scheduler_ended;
      }));
  writes.WaitBlocked();

  // The timer falls due while that write still blocks: its write waits for the lock, not the
  // timer for the write.
  std::atomic<bool> advanced = false;
  std::thread timer([&] {
    clock_->Advance(kPersistDelay);
    advanced = true;
  });
  const bool timer_returned = Eventually([&] { return advanced.load(); });
  if (!timer_returned) writes.Release();
  timer.join();
  ASSERT_TRUE(timer_returned);

  // The next Start's load waits for the write rather than reading beside it.
  (void)lines_.Take();
  std::thread starter([&] { EXPECT_FALSE(component_->StartAsync()); });
  const bool waited = Eventually([&] {
    return !lines_.Matching("Waiting for the local discovery cache write to end").empty() ||
           writes.ReadBesideWrite();
  });
  writes.Release();
  starter.join();
  EXPECT_TRUE(waited);
  EXPECT_FALSE(writes.ReadBesideWrite());
  EXPECT_EQ(lines_.Matching("Loaded local discovery cache").size(), 1u);  // what Stop wrote
  component_->StopAsync();
}

TEST_F(InventoryTest, StopWaitsForAStuckTimerWriteNoLongerThanItsLimit) {
  connectivity_->Set(NodePolicy({22}));
  HeldWrites writes(CacheFile());
  FakeLocalProbe probe = LocalProbe(clock_);
  MakeInventory(WithProbe(probe), writes.Write());
  ASSERT_FALSE(component_->StartAsync());
  clock_->WaitForTimers(2);
  clock_->Advance(base::Duration::zero());
  ASSERT_TRUE(Eventually([&] { return Target("t-node")->scan.state == "ready"; }));
  clock_->Advance(kPersistDelay);  // the timer's write blocks
  writes.WaitBlocked();
  EXPECT_TRUE(StopWithinItsWaits(*component_, *clock_, [&] { writes.Release(); }));
  EXPECT_TRUE(writes.Blocked());
  writes.Release();
}

TEST_F(InventoryTest, ResetWithAWriteInFlightLeavesNoOldCache) {
  connectivity_->Set(NodePolicy({22}));
  std::mutex mu;
  std::condition_variable cv;
  bool writing = false;
  bool release = false;
  FakeLocalProbe probe = LocalProbe(clock_);
  MakeInventory(WithProbe(probe), [&](const std::string& path, std::string_view data) {
    std::unique_lock lock(mu);
    writing = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return filestore::WriteFileAtomically(path, data);
  });
  ASSERT_FALSE(component_->StartAsync());
  clock_->WaitForTimers(2);
  clock_->Advance(seconds(30));  // starts the write, which holds the lock inside the file write
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return writing; });
  }
  auto done = std::make_shared<Completion>(1);
  component_->ResetAsync(done);  // the base deletes the file, then Reset waits for the write
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  done->Wait();
  EXPECT_FALSE(std::filesystem::exists(CacheFile()));
  EXPECT_EQ(component_->State(), PersistedInventory{});  // what the next load falls back to
  component_->StopAsync();
}

TEST_F(InventoryTest, InvalidCachesAreDeletedWithAWarning) {
  const std::string device = DeviceID("t-node", "100.64.0.5");
  const std::string node_device = R"({"id":")" + device +
                                  R"(","address":"100.64.0.5","attachmentKey":"","online":true,)"
                                  R"("firstSeenAt":"2024-05-01T10:00:00Z","lastSeenAt":)"
                                  R"("2024-05-01T10:00:00Z","lastProbedAt":"2024-05-01T10:00:00Z",)"
                                  R"("services":{}})";
  auto node_target = [&](std::string prefixes, std::string devices) {
    return R"({"schemaVersion":4,"generation":3,"targets":{"t-node":{"targetId":"t-node",)"
           R"("destination":{"type":"node","id":"node-a","prefixes":)" +
           prefixes +
           R"(},"scan":{"state":"ready","coverage":"full","isStale":false},)"
           R"("devices":)" +
           devices + "}}}";
  };
  auto net_target = [&](std::string prefixes) {
    return R"({"schemaVersion":4,"generation":1,"targets":{"t-net":{"targetId":"t-net",)"
           R"("destination":{"type":"net","id":"n1","prefixes":)" +
           prefixes + R"(},"scan":{"state":"pending","coverage":"partial","isStale":false}}}})";
  };
  struct Case {
    std::string name, file;
    bool valid;
  } cases[] = {
      {"node target with its device",
       node_target(R"(["100.64.0.5/32"])", "{" + Q(device) + ":" + node_device + "}"), true},
      {"net prefixes in text order", net_target(R"(["10.0.0.0/8","9.0.0.0/8"])"), true},
      {"net without prefixes or devices", net_target("[]"), true},
      {"schema 3", R"({"schemaVersion":3,"generation":0,"targets":{}})", false},
      {"targets null", R"({"schemaVersion":4,"generation":0,"targets":null})", false},
      {"prefixes out of order", net_target(R"(["9.0.0.0/8","10.0.0.0/8"])"), false},
      {"prefix twice", net_target(R"(["9.0.0.0/8","9.0.0.0/8"])"), false},
      {"unmasked prefix", net_target(R"(["192.168.1.5/24"])"), false},
      {"prefixes missing", net_target("null"), false},
      {"device under another key",
       node_target(R"(["100.64.0.5/32"])", R"({"device_x":)" + node_device + "}"), false},
      {"second node prefix",
       node_target(R"(["100.64.0.5/32","100.64.0.6/32"])",
                   "{" + Q(device) + ":" + node_device + "}"),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir_.path() / "state");
    std::ofstream(CacheFile()) << c.file;
    (void)lines_.Take();
    MakeInventory();
    ASSERT_FALSE(component_->StartAsync());
    EXPECT_EQ(lines_.Matching("Ignoring invalid network inventory cache").size(),
              c.valid ? 0u : 1u);
    EXPECT_EQ(std::filesystem::exists(CacheFile()), c.valid);
    component_->StopAsync();
    component_->CleanupAsync();
    component_.reset();
    std::filesystem::remove(CacheFile());
  }
}

TEST_F(InventoryTest, StartWaitsForThePreviousRunThatOutlivedStop) {
  connectivity_->Set(NodePolicy({22}));
  FakeLocalProbe probe = LocalProbe(clock_, seconds(5), true);
  MakeInventory(WithProbe(probe));
  probe.log = context_->RuntimeLogger("FakeProbe");
  MakeInventory(WithProbe(probe));
  ASSERT_FALSE(component_->StartAsync());
  clock_->WaitForTimers(2);
  clock_->Advance(base::Duration::zero());
  ASSERT_TRUE(Eventually([&] { return probe.running->Total() == 1; }));
  clock_->WaitForTimers(2);  // the cache write's 30 s and the probe's 5 s
  const int before_stop = clock_->PendingTimers();
  std::thread stopper([&] { component_->StopAsync(); });
  clock_->WaitForTimers(before_stop + 1);  // Stop's 3 s wait
  clock_->Advance(seconds(3));
  stopper.join();  // returned while the probe still runs
  (void)lines_.Take();
  std::thread starter([&] { EXPECT_FALSE(component_->StartAsync()); });
  // Start either waits for the old run or starts a second scheduler beside it.
  std::vector<std::string> order;
  auto note = [&](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      for (std::string_view word : {"probe ended", "Waiting for the previous local discovery run",
                                    "Starting local target discovery"}) {
        if (line.find(word) != std::string::npos) order.emplace_back(word);
      }
    }
  };
  ASSERT_TRUE(Eventually([&] {
    note(lines_.Take());
    return !order.empty();
  }));
  clock_->Advance(seconds(2));  // the probe ends, then its run
  starter.join();
  note(lines_.Take());
  EXPECT_EQ(order, (std::vector<std::string>{"Waiting for the previous local discovery run",
                                             "probe ended", "Starting local target discovery"}));
  // The new run may have begun a probe that ignores cancellation too: time moves until Stop
  // returns.
  std::atomic<bool> stopped = false;
  std::thread last_stop([&] {
    component_->StopAsync();
    stopped = true;
  });
  while (!stopped) {
    clock_->Advance(seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  last_stop.join();
}

}  // namespace
}  // namespace cv::component::networkinventory
