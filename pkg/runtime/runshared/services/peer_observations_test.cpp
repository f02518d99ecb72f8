#include "pkg/runtime/runshared/services/peer_observations.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "logging/test_capture.h"

namespace cv::runshared {
namespace {

using std::chrono::milliseconds;

PeerConfiguration Config(std::string id, std::string name = "n") {
  return PeerConfiguration{std::move(id), std::move(name), base::Addr(), "online"};
}

PeerLinkObservation Link(std::string id, std::string state, std::string endpoint = "") {
  PeerLinkObservation o;
  o.node_id = std::move(id);
  o.link_state = std::move(state);
  o.endpoint = std::move(endpoint);
  return o;
}

// "id:state:configured:endpoint" per peer, in snapshot order.
std::string Describe(const PeerObservationSnapshot& s) {
  std::string text;
  for (const PeerObservation& p : s.peers) {
    text += p.node_id + ":" + p.link_state + ":" + (p.tunnel_configured ? "c" : "-") + ":" +
            p.endpoint + " ";
  }
  return text;
}

TEST(PeerObservationStoreTest, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void(PeerObservationStore&)> setup;
    std::function<void(PeerObservationStore&)> act;
    std::string want;
    std::uint64_t want_new_generations;
  };
  const base::Time t1 = base::Time::FromUnix(100, 0);
  const Case cases[] = {
      {"same list twice publishes once",
       [](auto& s) { s.ReplacePeerConfigurations({Config("a")}); },
       [](auto& s) { s.ReplacePeerConfigurations({Config("a")}); }, "a:unknown:c: ", 0},
      {"an empty node id is ignored", nullptr,
       [](auto& s) {
         s.ReplacePeerConfigurations({Config(""), Config("b")});
       },
       "b:unknown:c: ", 1},
      {"a listed peer keeps its link facts",
       [](auto& s) {
         s.ReplacePeerConfigurations({Config("a")});
         s.UpdatePeerLinkObservation(Link("a", "up", "1.2.3.4:5"));
       },
       [](auto& s) { s.ReplacePeerConfigurations({Config("a", "renamed")}); }, "a:up:c:1.2.3.4:5 ",
       1},
      {"a peer left out is gone with its facts",
       [](auto& s) {
         s.ReplacePeerConfigurations({Config("a"), Config("b")});
         s.UpdatePeerLinkObservation(Link("a", "up"));
       },
       [](auto& s) { s.ReplacePeerConfigurations({Config("b")}); }, "b:unknown:c: ", 1},
      {"a link of an unconfigured node", nullptr,
       [](auto& s) { s.UpdatePeerLinkObservation(Link("z", "down")); }, "z:down:-: ", 1},
      {"the next configuration drops it",
       [](auto& s) { s.UpdatePeerLinkObservation(Link("z", "down")); },
       [](auto& s) { s.ReplacePeerConfigurations({Config("a")}); }, "a:unknown:c: ", 1},
      {"other words read unknown", nullptr,
       [](auto& s) {
         s.UpdatePeerLinkObservation(Link("a", "Up"));
         s.UpdatePeerLinkObservation(Link("b", "sideways"));
       },
       "a:unknown:-: b:unknown:-: ", 2},
      {"an equal observation changes nothing",
       [](auto& s) { s.UpdatePeerLinkObservation(Link("a", "up")); },
       [](auto& s) { s.UpdatePeerLinkObservation(Link("a", "up")); }, "a:up:-: ", 0},
      {"down and empty stays", [](auto& s) { s.UpdatePeerLinkObservation(Link("a", "down")); },
       [t1](auto& s) { s.MarkAllPeerLinksDown(t1); }, "a:down:-: ", 0},
      {"down with an endpoint is cleared",
       [](auto& s) { s.UpdatePeerLinkObservation(Link("a", "down", "1.2.3.4:5")); },
       [t1](auto& s) { s.MarkAllPeerLinksDown(t1); }, "a:down:-: ", 1},
      {"ids in order", nullptr,
       [](auto& s) {
         s.ReplacePeerConfigurations({Config("c"), Config("a"), Config("b")});
       },
       "a:unknown:c: b:unknown:c: c:unknown:c: ", 1},
      {"removing", [](auto& s) { s.UpdatePeerLinkObservation(Link("a", "up")); },
       [](auto& s) {
         s.RemovePeerObservation("a");
         s.RemovePeerObservation("a");
         s.RemovePeerObservation("");
       },
       "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerObservationStore store(logging::NewLogger("Runtime"));
    if (c.setup) c.setup(store);
    const std::uint64_t before = store.GetPeerObservationSnapshot().generation;
    c.act(store);
    const PeerObservationSnapshot after = store.GetPeerObservationSnapshot();
    EXPECT_EQ(Describe(after), c.want);
    EXPECT_EQ(after.generation - before, c.want_new_generations);
  }
}

TEST(PeerObservationStoreTest, DownKeepsTheToggleTimeOfLinksAlreadyDown) {
  PeerObservationStore store(logging::NewLogger("Runtime"));
  PeerLinkObservation down = Link("a", "down", "1.2.3.4:5");
  down.link_toggle_time = base::Time::FromUnix(50, 0);
  store.UpdatePeerLinkObservation(down);
  store.UpdatePeerLinkObservation(Link("b", "up"));
  store.MarkAllPeerLinksDown(base::Time::FromUnix(100, 0));
  const PeerObservationSnapshot s = store.GetPeerObservationSnapshot();
  ASSERT_EQ(s.peers.size(), 2u);
  EXPECT_EQ(s.peers[0].link_toggle_time, base::Time::FromUnix(50, 0));
  EXPECT_EQ(s.peers[1].link_toggle_time, base::Time::FromUnix(100, 0));
  EXPECT_EQ(s.peers[1].link_state, "down");
}

TEST(PeerObservationStoreTest, SignalsCoalesceAndTheTraceLineCountsThem) {
  logging::test::LogCapture capture;
  capture.Init({logging::WithLevelOverrides({{"Runtime", logging::kTraceLevel}})});
  PeerObservationStore store(logging::NewInstanceLogger("Runtime", "Work"));
  auto [waiting_id, waiting] = store.SubscribePeerObservations(true);
  auto [quiet_id, quiet] = store.SubscribePeerObservations(false);
  EXPECT_EQ(waiting->Size(), 1u);
  EXPECT_EQ(quiet->Size(), 0u);
  store.UnsubscribePeerObservations(waiting_id);
  store.UnsubscribePeerObservations(waiting_id);
  store.UnsubscribePeerObservations(99);
  EXPECT_TRUE(waiting->Closed());

  store.ReplacePeerConfigurations({Config("a")});
  store.UpdatePeerLinkObservation(Link("a", "up"));
  EXPECT_EQ(quiet->Size(), 1u);
  const std::vector<std::string> lines = logging::test::LinesWithoutTime(capture.Console());
  ASSERT_EQ(lines.size(), 2u) << capture.Console();
  EXPECT_TRUE(lines[0].ends_with(
      "Published PeerObservationChanged notification: generation=1 peers=1 configured=1 linkUp=0 "
      "linkDown=0 linkUnknown=1 subscribers=1 enqueued=1 coalesced=0"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(
      "Published PeerObservationChanged notification: generation=2 peers=1 configured=1 linkUp=1 "
      "linkDown=0 linkUnknown=0 subscribers=1 enqueued=0 coalesced=1"))
      << lines[1];
  store.UnsubscribePeerObservations(quiet_id);
}

// For ThreadSanitizer: writers, readers and subscribers at once; every reader that wakes sees
// the newest generation at least as new as the one that woke it.
TEST(PeerObservationStoreTest, ParallelWritersReadersAndSubscribers) {
  PeerObservationStore store(logging::NewLogger("Runtime"));
  std::vector<std::pair<PeerObservationSubscriberID, base::ChanPtr<PeerObservationChangedEvent>>>
      readers = {store.SubscribePeerObservations(true), store.SubscribePeerObservations(true)};
  std::vector<std::thread> writers, others;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&store, w] {
      for (int i = 0; i < 300; ++i) {
        const std::string id = "n" + std::to_string((w * 7 + i) % 10);
        store.UpdatePeerLinkObservation(Link(id, i % 2 ? "up" : "down", std::to_string(i)));
        if (i % 50 == 0) store.ReplacePeerConfigurations({Config(id)});
      }
    });
  }
  for (auto& [id, queue] : readers) {
    others.emplace_back([&store, queue = queue] {
      std::uint64_t last = 0;
      while (queue->Recv()) {  // until the test unsubscribes
        const std::uint64_t now = store.GetPeerObservationSnapshot().generation;
        EXPECT_GE(now, last);
        last = now;
      }
    });
  }
  others.emplace_back([&store] {
    for (int i = 0; i < 100; ++i) {
      auto [id, queue] = store.SubscribePeerObservations(i % 2 == 0);
      store.UnsubscribePeerObservations(id);
    }
  });
  for (auto& t : writers) t.join();
  for (auto& [id, queue] : readers) store.UnsubscribePeerObservations(id);
  for (auto& t : others) t.join();
  EXPECT_GT(store.GetPeerObservationSnapshot().generation, 0u);
}

}  // namespace
}  // namespace cv::runshared
