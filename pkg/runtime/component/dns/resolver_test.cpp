// The source resolvers over recording stages: the order of the chain, the trace lines, what a
// context change resets per kind, bypass, and the manager's resolver table.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/runtime/component/dns/dns_testing.h"
#include "pkg/runtime/component/dns/resolver_manager.h"

namespace cv::component::dns {
namespace {

using ::testing::ElementsAre;
using testing::Query;

class ResolverTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::StageLog> log_ = std::make_shared<testing::StageLog>();
  std::shared_ptr<testing::StageAnswers> answers_ = std::make_shared<testing::StageAnswers>();
  SourceResolverManager manager_{std::make_shared<testing::RecordingStages>(log_, answers_)};

  static const base::Addr& Node() {
    static const base::Addr a = base::MustParseAddr("100.64.0.7");
    return a;
  }
  static connectivity::ResolvedPolicySnapshot PeerSnapshot() {
    connectivity::ResolvedPolicySnapshot s;
    s.local_node_id = "node-self";
    s.local_address = Node();
    connectivity::ResolvedPeer p;
    p.node_id = "node-a";
    p.address = base::MustParseAddr("100.64.0.2");
    p.requirement.permanent_route = true;
    s.peers = {p};
    return s;
  }
  std::vector<std::string> Lines(const QueryTrace& trace) {
    std::vector<std::string> out;
    for (const QueryTraceResolverLine& l : trace.resolver) {
      std::string text = std::to_string(l.resolver_id) + " " + l.source.type + ":" + l.source.id +
                         " [" + l.impl + "]";
      for (const std::string& s : l.steps) text += " " + s;
      out.push_back(text);
    }
    return out;
  }
};

TEST_F(ResolverTest, ChainOrderAndTraceLines) {
  manager_.SetConnectivitySnapshot(PeerSnapshot());
  (void)log_->Take();
  const base::Addr peer = base::MustParseAddr("100.64.0.2");

  // Nobody answers: the peer's chain, then the "any" resolver's, and no reply, no error.
  TracedResult r = manager_.ResolveForRemoteAddrWithTrace(base::Background(), Node(), peer,
                                                          Query("nobody.example."));
  EXPECT_FALSE(r.reply.has_value());
  EXPECT_FALSE(r.error);
  EXPECT_GT(r.trace->id, 0u);
  EXPECT_THAT(Lines(*r.trace),
              ElementsAre("2 node:node-a [peers] inventory-cache=miss cache=miss local=miss "
                          "peers=failed",
                          "1 any: [local] inventory-cache=miss cache=miss local=miss ns=none"));
  // The stages in order. Made with the resolvers: "any" simple:1, records:2, cache:3 (answers),
  // cache:4 (inventory); the peer adaptive-peers:5, records:6, cache:7, cache:8.
  std::vector<std::string> calls = log_->Take();
  std::vector<std::string> resolving;
  for (const std::string& c : calls) {
    if (c.find(".set ") == std::string::npos && c.find(".update ") == std::string::npos) {
      resolving.push_back(c);
    }
  }
  EXPECT_THAT(
      resolving,
      ElementsAre("cache:8.lookup nobody.example.", "inventory.resolve nobody.example.",
                  "cache:7.lookup nobody.example.", "records:6.resolve nobody.example.",
                  "adaptive-peers:5.resolve nobody.example.", "cache:4.lookup nobody.example.",
                  "inventory.resolve nobody.example.", "cache:3.lookup nobody.example.",
                  "records:2.resolve nobody.example.", "simple:1.resolve nobody.example."));

  // The host's resolvers answer; a second query comes from the cache of the "any" resolver.
  {
    std::lock_guard lock(answers_->mu);
    answers_->simple["host.example."] = "192.0.2.10";
  }
  r = manager_.ResolveForRemoteAddrWithTrace(
      base::Background(), Node(), base::MustParseAddr("203.0.113.1"), Query("host.example."));
  ASSERT_TRUE(r.reply.has_value());
  r = manager_.ResolveForRemoteAddrWithTrace(
      base::Background(), Node(), base::MustParseAddr("203.0.113.1"), Query("host.example."));
  ASSERT_TRUE(r.reply.has_value());
  EXPECT_THAT(Lines(*r.trace), ElementsAre("1 any: [local] inventory-cache=miss cache=hit"));

  // The inventory answers before anything else and is cached apart.
  {
    std::lock_guard lock(answers_->mu);
    answers_->inventory["printer.lab.example."] = "10.9.0.20";
  }
  for (int i = 0; i < 2; ++i) {
    r = manager_.ResolveForRemoteAddrWithTrace(base::Background(), Node(), peer,
                                               Query("printer.lab.example."));
    ASSERT_TRUE(r.reply.has_value());
  }
  EXPECT_THAT(Lines(*r.trace), ElementsAre("2 node:node-a [peers] inventory-cache=hit"));

  // Bypass skips both lookups and still stores.
  r = manager_.ResolveForSourceWithTrace(base::Background(), {"node", "node-a"},
                                         Query("printer.lab.example."), true);
  EXPECT_THAT(Lines(*r.trace), ElementsAre("2 node:node-a [peers] inventory-cache=bypassed "
                                           "inventory=answered"));
  r = manager_.ResolveForSourceWithTrace(base::Background(), {"any", ""}, Query("host.example."),
                                         true);
  EXPECT_THAT(Lines(*r.trace), ElementsAre("1 any: [local] inventory-cache=bypassed cache=bypassed "
                                           "local=miss 10.0.0.1:53=answered"));
}

TEST_F(ResolverTest, ContextChangesPerKind) {
  manager_.SetConnectivitySnapshot(PeerSnapshot());
  manager_.SetOrganizationDomain("corp.example");
  (void)manager_.GetOrCreateSourceResolver({"node", "node-a"});
  (void)log_->Take();

  // Same node records: the peer resolver forgets its answers and learning, the local one keeps
  // its answers; both get a new inventory cache.
  manager_.SetRequestedDNSFacts(std::make_shared<msg::DNSFactsRequested>());
  std::vector<std::string> calls = log_->Take();
  auto has = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  };
  EXPECT_TRUE(has("cache:7.clear"));  // the peer's answers
  EXPECT_TRUE(has("adaptive-peers:5.clear-learning"));
  EXPECT_FALSE(has("cache:3.clear"));  // the local resolver's answers are kept

  // Changed node records: the local resolver clears its cache too, so a removed or
  // re-addressed node is not answered from it.
  connectivity::ResolvedPolicySnapshot moved = PeerSnapshot();
  moved.peers.front().address = base::MustParseAddr("100.64.0.99");
  manager_.SetConnectivitySnapshot(moved);
  calls = log_->Take();
  EXPECT_TRUE(has("cache:3.clear"));
}

TEST_F(ResolverTest, TableIdsSnapshotsAndClearing) {
  std::shared_ptr<SourceResolver> peer = manager_.GetOrCreateSourceResolver({"net", "office"});
  std::shared_ptr<SourceResolver> any = manager_.GetOrCreateSourceResolver({"", "x"});
  EXPECT_EQ(any->Snapshot().id, 1u);
  EXPECT_EQ(peer->Snapshot().id, 2u);
  EXPECT_EQ(manager_.GetOrCreateSourceResolver({"any", ""}), any);
  const SourceResolverSnapshot ps = peer->Snapshot();
  EXPECT_EQ(ps.implementation, "peers");
  ASSERT_TRUE(ps.next_resolver_source.has_value());
  EXPECT_EQ(*ps.next_resolver_source, (SourceKey{"any", ""}));
  EXPECT_EQ(ps.next_resolver_impl, "local");
  EXPECT_FALSE(any->Snapshot().next_resolver_source.has_value());

  EXPECT_EQ(any->ClearAdaptiveCache(), 0u);
  EXPECT_EQ(manager_.ClearAllCaches(false, false), std::make_pair(std::size_t{0}, std::size_t{0}));
  EXPECT_EQ(manager_.ClearAllCaches(false, true), std::make_pair(std::size_t{0}, std::size_t{3}));
  EXPECT_FALSE(manager_.ClearResolverCaches(9, true, true).found);
  EXPECT_TRUE(manager_.ClearResolverCaches(2, true, true).found);
  manager_.Close();
  EXPECT_NE(manager_.GetOrCreateSourceResolver({"any", ""}), any);
}

}  // namespace
}  // namespace cv::component::dns
