#include "pkg/runtime/component/connectivity/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "base/time.h"
#include "pkg/runtime/component/connectivity/effective_builder.h"
#include "pkg/runtime/component/connectivity/effective_builder_testing.h"
#include "pkg/security/manifest.h"
#include "pkg/security/manifest_builder.h"
#include "pkg/security/node.h"

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;
using std::chrono::milliseconds;
using testing::EffectiveBuilderAccess;

void AddNode(::cv::security::ManifestBuilder& manifest, std::string id, std::string address,
             bool is_self = false) {
  ::cv::security::Node* node = manifest.NewRecord<::cv::security::Node>();
  node->id = std::move(id);
  node->address = std::move(address);
  node->is_self = is_self;
  manifest.fields().nodes.push_back(node);
}

runshared::PeerObservation Observed(std::string id, std::string address, bool configured,
                                    std::string online = "online", std::string link = "up") {
  runshared::PeerObservation o;
  o.node_id = std::move(id);
  o.address = *base::ParseAddr(address);
  o.tunnel_configured = configured;
  o.online_state = std::move(online);
  o.link_state = std::move(link);
  return o;
}

// In the tunnel, up and online, with every link fact set.
runshared::PeerObservation LinkObserved(std::string id, std::string address) {
  runshared::PeerObservation o = Observed(std::move(id), std::move(address), true);
  o.link_type = "direct";
  o.endpoint = "192.0.2.2:51820";
  o.latency = milliseconds(12);
  o.throughput = {.rx_bps = 100, .tx_bps = 200};
  o.link_toggle_time = base::Time::FromUnix(1714557600, 0);
  return o;
}

// What a peer fact says, in one comparable row.
struct PeerRow {
  std::string node_id;
  std::string address;
  std::string online_state;
  bool tunnel_configured;
  std::string link_state;
  bool usable;

  friend bool operator==(const PeerRow&, const PeerRow&) = default;
};

std::vector<PeerRow> PeerRows(const std::vector<ResolvedPeer>& peers) {
  std::vector<PeerRow> rows;
  for (const ResolvedPeer& p : peers) {
    rows.push_back({p.node_id, p.address.IsValid() ? p.address.String() : "", p.online_state,
                    p.tunnel_configured, p.link_state, p.IsUsable()});
  }
  return rows;
}

void PrintTo(const PeerRow& r, std::ostream* os) {
  *os << r.node_id << " " << r.address << " " << r.online_state << " " << r.tunnel_configured << " "
      << r.link_state << " " << r.usable;
}

TEST(SnapshotTest, PeerFactsFromManifestAndObservations) {
  ::cv::security::ManifestBuilder manifest;
  AddNode(manifest, "e", "10.0.0.5");
  AddNode(manifest, "d", "not-an-address");
  AddNode(manifest, " a ", "10.0.0.1");  // the local node, written with blanks
  AddNode(manifest, "self", "10.0.0.9", /*is_self=*/true);
  AddNode(manifest, "c", "10.0.0.3");
  AddNode(manifest, "  ", "10.0.0.8");
  AddNode(manifest, " b", "10.0.0.2/24");
  manifest.fields().nodes.push_back(nullptr);

  runshared::PeerObservationSnapshot observations;
  observations.generation = 7;
  const runshared::PeerObservation b = LinkObserved("b", "100.64.0.2");
  observations.peers = {
      b,
      Observed("c", "100.64.0.3", false),  // up and online, but not in the tunnel
      Observed(" e", "100.64.0.4", true, "online", "up"),
      Observed("e ", "100.64.0.5", true, "away", "flapping"),  // the later one counts
      Observed("a", "100.64.0.1", true),                       // the local node: dropped
      Observed(" ", "100.64.0.6", true),                       // blank: dropped
      Observed("zz", "100.64.0.7", true),                      // not in the manifest
  };

  const PeerFacts facts = ResolvePeerFacts(&manifest.manifest(), " a", observations);
  const std::vector<PeerRow> want = {
      {"b", "100.64.0.2", "online", true, "up", true},
      {"c", "10.0.0.3", "online", false, "up", false},
      {"d", "", "unknown", false, "unknown", false},
      {"e", "100.64.0.5", "unknown", true, "unknown", false},
  };
  EXPECT_EQ(PeerRows(facts.peers), want);
  ASSERT_EQ(facts.peers.size(), 4u);
  const ResolvedPeer& peer_b = facts.peers[0];
  EXPECT_EQ(peer_b.link_type, "direct");
  EXPECT_EQ(peer_b.endpoint, "192.0.2.2:51820");
  EXPECT_EQ(peer_b.latency, milliseconds(12));
  EXPECT_EQ(peer_b.throughput, (model::PeerThroughput{100, 200}));
  EXPECT_EQ(peer_b.link_toggle_time, base::Time::FromUnix(1714557600, 0));
  EXPECT_EQ(peer_b.requirement, model::PeerRequirement{});
  const ResolvedPeer& peer_d = facts.peers[2];
  EXPECT_EQ(peer_d.link_type, "");
  EXPECT_EQ(peer_d.latency, base::Duration{});
  EXPECT_TRUE(peer_d.link_toggle_time.IsZero());

  const std::vector<Diagnostic> want_diagnostics = {
      {"invalid_peer_address",
       "peer \"d\": invalid address \"not-an-address\": ParseAddr(\"not-an-address\"): unable to "
       "parse IP"},
      {"unverified_peer_observation",
       "ignoring WireGuard observation for peer \"zz\" because it is absent from the verified "
       "manifest"},
  };
  EXPECT_EQ(facts.diagnostics, want_diagnostics);
}

TEST(SnapshotTest, PeerFactsOverStorageTakeOnlyItsMemory) {
  // Nodes with and without an observation, one outside the tunnel, one with a bad address.
  ::cv::security::ManifestBuilder manifest;
  AddNode(manifest, "c", "10.0.0.3");
  AddNode(manifest, " a", "10.0.0.1");
  AddNode(manifest, "b", "bad");
  AddNode(manifest, "d", "10.0.0.4/24");
  runshared::PeerObservationSnapshot observations;
  observations.peers = {Observed("a", "100.64.0.1", true),
                        Observed("c", "100.64.0.3", false, "offline", "down"),
                        Observed("zz", "100.64.0.9", true)};
  const PeerFacts fresh = ResolvePeerFacts(&manifest.manifest(), "self", observations);
  ASSERT_EQ(fresh.peers.size(), 4u);
  // Fewer, as many and more records than peers, every field left over.
  for (std::size_t count : {1u, 4u, 7u}) {
    SCOPED_TRACE(count);
    std::vector<ResolvedPeer> storage(count);
    for (ResolvedPeer& left : storage) {
      left.node_id = "left over, too long to be held inline";
      left.address = *base::ParseAddr("192.0.2.1");
      left.online_state = "x";
      left.tunnel_configured = true;
      left.link_state = "x";
      left.link_type = "x";
      left.endpoint = "192.0.2.1:1";
      left.latency = milliseconds(5);
      left.throughput = {.rx_bps = 1, .tx_bps = 2};
      left.link_toggle_time = base::Time::FromUnix(1, 0);
      left.requirement = {.permanent_route = true, .local_selection = true, .remote_request = true};
    }
    const PeerFacts facts =
        ResolvePeerFacts(&manifest.manifest(), "self", observations, std::move(storage));
    EXPECT_EQ(facts.peers, fresh.peers);
    EXPECT_EQ(facts.diagnostics, fresh.diagnostics);
  }
}

TEST(SnapshotTest, PeerFactsStampsNameTheFactsHeld) {
  // Written over the records of the build before: a record keeps its stamp exactly when it held
  // the facts written, whichever fact changed.
  struct Inputs {
    ::cv::security::ManifestBuilder manifest;
    runshared::PeerObservationSnapshot observations;

    ::cv::security::Node& Node(std::string_view id) {
      return **std::find_if(manifest.fields().nodes.begin(), manifest.fields().nodes.end(),
                            [&](const ::cv::security::Node* node) { return node->id == id; });
    }
  };
  const auto make = [](bool ascending) {
    auto in = std::make_unique<Inputs>();
    for (const char* id : {"b", "c", "d"}) AddNode(in->manifest, id, "10.0.0.2");
    if (!ascending) std::swap(in->manifest.fields().nodes[0], in->manifest.fields().nodes[2]);
    in->observations.peers = {LinkObserved("b", "100.64.0.2"),
                              Observed("c", "100.64.0.3", false, "offline", "down")};
    return in;
  };
  struct Case {
    std::string name;
    std::function<void(Inputs&)> change;
    std::optional<std::size_t> changed;  // the position of the peer whose facts change
  };
  runshared::PeerObservation* b = nullptr;  // the observation of b in the inputs at hand
  const std::vector<Case> cases = {
      {"nothing", [](Inputs&) {}, std::nullopt},
      {"address of a node outside the tunnel",
       [](Inputs& in) { in.Node("c").address = "10.0.0.7"; }, 1},
      {"address of a node without observation", [](Inputs& in) { in.Node("d").address = "bad"; },
       2},
      {"address of a node in the tunnel", [](Inputs& in) { in.Node("b").address = "10.0.0.7"; },
       std::nullopt},
      {"observed address", [&](Inputs&) { b->address = *base::ParseAddr("100.64.0.9"); }, 0},
      {"online state", [&](Inputs&) { b->online_state = "offline"; }, 0},
      {"online state beyond the words", [&](Inputs&) { b->online_state = "away"; }, 0},
      {"in the tunnel", [&](Inputs&) { b->tunnel_configured = false; }, 0},
      {"link state", [&](Inputs&) { b->link_state = "down"; }, 0},
      {"link type", [&](Inputs&) { b->link_type = "relay"; }, 0},
      {"endpoint", [&](Inputs&) { b->endpoint = "192.0.2.9:1"; }, 0},
      {"latency", [&](Inputs&) { b->latency = milliseconds(13); }, 0},
      {"throughput", [&](Inputs&) { b->throughput.tx_bps = 1; }, 0},
      {"link toggle time", [&](Inputs&) { b->link_toggle_time = base::Time::FromUnix(1, 0); }, 0},
      {"link toggle time of the same instant in another offset",
       [&](Inputs&) { b->link_toggle_time = b->link_toggle_time.InOffset(3600); }, std::nullopt},
      {"observation gone",
       [](Inputs& in) { in.observations.peers.erase(in.observations.peers.begin()); }, 0},
  };
  for (bool ascending : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (ascending ? "" : " (nodes not ascending)"));
      const std::unique_ptr<Inputs> in = make(ascending);
      b = &in->observations.peers[0];
      PeerFacts before = ResolvePeerFacts(&in->manifest.manifest(), "a", in->observations);
      ASSERT_EQ(before.peers.size(), 3u);
      std::vector<std::uint64_t> stamps;
      for (model::ResolvedPeer& peer : before.peers) {
        EXPECT_TRUE(peer.facts_stamp.IsSet());
        EXPECT_EQ(std::count(stamps.begin(), stamps.end(), peer.facts_stamp.value()), 0);
        stamps.push_back(peer.facts_stamp.value());
        peer.requirement.permanent_route = true;  // as a build leaves it
      }
      const std::vector<model::ResolvedPeer> held = before.peers;
      c.change(*in);
      const PeerFacts fresh = ResolvePeerFacts(&in->manifest.manifest(), "a", in->observations);
      const PeerFacts after = ResolvePeerFacts(&in->manifest.manifest(), "a", in->observations,
                                               std::move(before.peers));
      EXPECT_EQ(after.peers, fresh.peers);
      ASSERT_EQ(after.peers.size(), 3u);
      EXPECT_EQ(after.peers[0].link_toggle_time.OffsetSeconds(),
                fresh.peers[0].link_toggle_time.OffsetSeconds());
      for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(after.peers[i].node_id);
        const model::PeerFactsStamp& stamp = after.peers[i].facts_stamp;
        EXPECT_TRUE(stamp.IsSet());
        EXPECT_FALSE(stamp.Matches(fresh.peers[i].facts_stamp));
        const auto kept = std::find(stamps.begin(), stamps.end(), stamp.value());
        if (kept != stamps.end()) {
          model::ResolvedPeer same_facts = held[kept - stamps.begin()];
          same_facts.requirement = {};
          EXPECT_EQ(after.peers[i], same_facts);
        }
        // Written in place over its own record when the nodes ascend.
        if (ascending) {
          EXPECT_EQ(kept != stamps.end(), c.changed != i);
        }
      }
    }
  }
  // Records copied hold no stamp: each gets a new one.
  const std::unique_ptr<Inputs> in = make(true);
  const PeerFacts first = ResolvePeerFacts(&in->manifest.manifest(), "a", in->observations);
  std::vector<model::ResolvedPeer> copy = first.peers;
  EXPECT_FALSE(copy[0].facts_stamp.IsSet());
  const PeerFacts again =
      ResolvePeerFacts(&in->manifest.manifest(), "a", in->observations, std::move(copy));
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(again.peers[i].facts_stamp.IsSet());
    EXPECT_FALSE(again.peers[i].facts_stamp.Matches(first.peers[i].facts_stamp));
  }
}

TEST(SnapshotTest, PeerFactsWithoutManifest) {
  runshared::PeerObservationSnapshot observations;
  observations.peers = {Observed("y", "100.64.0.2", true), Observed("x", "100.64.0.3", true),
                        Observed("y", "100.64.0.4", true)};
  const PeerFacts facts = ResolvePeerFacts(nullptr, "a", observations);
  EXPECT_TRUE(facts.peers.empty());
  const std::vector<Diagnostic> want = {
      {"unverified_peer_observation",
       "ignoring WireGuard observation for peer \"x\" because it is absent from the verified "
       "manifest"},
      {"unverified_peer_observation",
       "ignoring WireGuard observation for peer \"y\" because it is absent from the verified "
       "manifest"},
  };
  EXPECT_EQ(facts.diagnostics, want);
}

TEST(SnapshotTest, PeerAddresses) {
  struct Case {
    const char* text;
    const char* want;  // the address, or the error text
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"10.1.2.3/16", "10.1.2.3"},
      {"fd00::1/64", "fd00::1"},
      {"fd00::2", "fd00::2"},
      {"10.1.2.3/33",
       "invalid address \"10.1.2.3/33\": ParseAddr(\"10.1.2.3/33\"): unexpected "
       "character (at \"/33\")"},
      {"", "invalid address \"\": ParseAddr(\"\"): unable to parse IP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<base::Addr> addr = ParsePeerAddress(c.text);
    EXPECT_EQ(addr.ok() ? addr->String() : addr.error().Message(), c.want);
  }
}

TEST(SnapshotTest, NormalizedPeers) {
  ResolvedPeer a1;
  a1.node_id = " a";
  a1.latency = milliseconds(1);
  a1.requirement.permanent_route = true;
  ResolvedPeer blank;
  blank.node_id = "  ";
  ResolvedPeer c;
  c.node_id = "c";
  ResolvedPeer a2;
  a2.node_id = "a ";
  a2.latency = milliseconds(2);
  const std::vector<ResolvedPeer> peers = NormalizeResolvedPeers({c, a1, blank, a2});
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].node_id, "a");
  EXPECT_EQ(peers[0].latency, milliseconds(2));  // the later one of the id
  EXPECT_EQ(peers[1].node_id, "c");
  for (const ResolvedPeer& p : peers) EXPECT_FALSE(p.requirement.Any());
}

// A route from src to dst of the snapshot tests, with the compiler's availability.
PolicyRoute SnapRoute(std::string id, std::string src, std::string dst,
                      std::string_view availability = model::kConnectivityAvailabilityAvailable) {
  PolicyRoute r;
  r.dst = {"net", id};
  r.id = std::move(id);
  r.src_node_id = std::move(src);
  r.dst_node_id = std::move(dst);
  r.connectivity_class = std::string(model::kConnectivityClassPermanent);
  r.availability = std::string(availability);
  return r;
}

ResolvedPeer SnapPeer(std::string id, std::string_view link_state) {
  ResolvedPeer p;
  p.node_id = std::move(id);
  p.address = *base::ParseAddr("100.64.0.9");
  p.tunnel_configured = true;
  p.online_state = std::string(model::kPeerOnlineStateOnline);
  p.link_state = std::string(link_state);
  return p;
}

TEST(SnapshotTest, RouteStatesAndReasons) {
  struct Case {
    PolicyRoute route;
    std::string_view intent;  // "" for none
    bool active;
    std::string want_next_hop;
    std::string want_validity;
    std::string want_state;
    std::string want_reason;  // code, "" for none
  };
  const std::string_view kP = kRouteIntentKindPermanent;
  const std::string_view kR = kRouteIntentKindDestination;
  const Case cases[] = {
      {SnapRoute("here_ready", "a", "a"), kP, true, "a", "valid", "ready", ""},
      {SnapRoute("here_waiting", "a", "a", "unavailable"), kP, false, "a", "valid",
       "waitingForPeer", "target_unavailable"},
      {SnapRoute("here_idle", "a", "a"), kP, false, "a", "valid", "inactive", ""},
      {SnapRoute("blank_hop", "a", ""), kP, true, "", "valid", "ready", ""},
      {SnapRoute("up_ready", "a", "u"), kP, true, "u", "valid", "ready", ""},
      {SnapRoute("up_idle", "a", "u"), kP, false, "u", "valid", "inactive", ""},
      {SnapRoute("inbound", "u", "a"), kR, true, "u", "valid", "ready", ""},
      {SnapRoute("down", "a", "d", "unavailable"), kP, false, "d", "valid", "waitingForPeer",
       "peer_unreachable"},
      {SnapRoute("missing", "a", "m", "unavailable"), kP, false, "m", "valid", "waitingForPeer",
       "peer_missing"},
      {SnapRoute("transit", "x", "y"), kP, false, "y", "valid", "waitingForPeer", "peer_missing"},
      {SnapRoute("blocked", "a", "u", "blocked"), kP, false, "u", "blocked", "inactive",
       "route_conflict"},
      {SnapRoute("unverified", "a", "u", "unverified"), kP, false, "u", "unverified", "inactive",
       "target_unverified"},
      {SnapRoute("unwanted", "a", "d"), "", false, "d", "valid", "inactive", ""},
  };
  EffectiveBuilder b("a");
  CompiledPolicy policy;
  for (const Case& c : cases) policy.routes.push_back(c.route);
  b.AdoptPolicy(policy);
  for (const Case& c : cases) {
    if (!c.intent.empty()) b.AddIntent(c.route.id, "", c.intent, 0, 0);
    EffectiveBuilderAccess::PolicyRoutes(b)[b.positions().RoutesByID().at(c.route.id)].active =
        c.active;
  }
  EffectiveBuilderAccess::Peers(b).Put(SnapPeer("u", model::kPeerLinkStateUp));
  EffectiveBuilderAccess::Peers(b).Put(SnapPeer("d", model::kPeerLinkStateDown));
  EffectiveBuilderAccess::Peers(b).Put(SnapPeer("idle", model::kPeerLinkStateUp));

  const model::ResolvedPolicySnapshot snapshot = std::move(b).BuildResolvedSnapshot(State{});
  ASSERT_EQ(snapshot.routes.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const ResolvedPolicyRoute& r = snapshot.routes[i];
    SCOPED_TRACE(c.route.id);
    EXPECT_EQ(r.id, c.route.id);
    EXPECT_EQ(r.next_hop_peer_id, c.want_next_hop);
    EXPECT_EQ(r.policy_validity, c.want_validity);
    EXPECT_EQ(r.operational_state, c.want_state);
    EXPECT_EQ(r.status_reason ? r.status_reason->code : "", c.want_reason);
  }
  EXPECT_EQ(snapshot.routes[1].status_reason->message,
            "This target is waiting for a live prerequisite.");
  EXPECT_EQ(snapshot.routes[7].status_reason->message,
            "The required forwarding node is not currently usable.");
  EXPECT_EQ(snapshot.routes[8].status_reason->message, "The required forwarding node is missing.");
  EXPECT_EQ(snapshot.routes[10].status_reason->message,
            "This target is blocked by another policy route.");
  EXPECT_EQ(snapshot.routes[11].status_reason->message,
            "Access to this target could not be verified.");

  // Peers: the listed ones, and the missing next hops of desired routes added; each with the
  // flags of the desired routes through it. "d" carries only a permanent route ("unwanted" has
  // no intent); "u" a permanent one and a remote request; "idle" nothing.
  struct Want {
    std::string id;
    model::PeerRequirement requirement;
    std::string online_state;
    std::string link_state;
  };
  const Want want[] = {
      {"d", {.permanent_route = true}, "online", "down"},
      {"idle", {}, "online", "up"},
      {"m", {.permanent_route = true}, "", "unknown"},
      {"u", {.permanent_route = true, .remote_request = true}, "online", "up"},
      {"y", {.permanent_route = true}, "", "unknown"},
  };
  ASSERT_EQ(snapshot.peers.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(snapshot.peers[i].node_id, want[i].id);
    EXPECT_EQ(snapshot.peers[i].requirement, want[i].requirement);
    EXPECT_EQ(snapshot.peers[i].online_state, want[i].online_state);
    EXPECT_EQ(snapshot.peers[i].link_state, want[i].link_state);
  }
}

TEST(SnapshotTest, NextHopPeersGivenWithPaddedOrBlankIDs) {
  // " c" sorts before "b" until it is trimmed, and a blank id names no peer: the builder's table
  // keeps the one as "c" and drops the other, so the route to "d" finds no peer.
  EffectiveBuilder b("a");
  CompiledPolicy policy;
  for (const char* hop : {"b", "c", "d"}) policy.routes.push_back(SnapRoute(hop, "a", hop));
  b.AdoptPolicy(policy);
  for (const char* hop : {"b", "c", "d"}) b.AddIntent(hop, "", kRouteIntentKindPermanent, 0, 0);
  EffectiveBuilderAccess::Peers(b).Put(SnapPeer("b", model::kPeerLinkStateUp));
  EffectiveBuilderAccess::Peers(b).Put(SnapPeer(" c", model::kPeerLinkStateDown));
  EffectiveBuilderAccess::Peers(b).Put(SnapPeer("", model::kPeerLinkStateUp));
  b.PrepareRoutes();
  b.ResolveRouteActivation();

  const model::ResolvedPolicySnapshot snapshot = std::move(b).BuildResolvedSnapshot(State{});
  ASSERT_EQ(snapshot.routes.size(), 3u);
  EXPECT_EQ(snapshot.routes[0].operational_state, model::kRouteOperationalStateReady);
  EXPECT_FALSE(snapshot.routes[0].status_reason.has_value());
  EXPECT_EQ(snapshot.routes[1].operational_state, model::kRouteOperationalStateWaitingForPeer);
  EXPECT_EQ(snapshot.routes[1].status_reason->code, "peer_unreachable");
  EXPECT_EQ(snapshot.routes[2].operational_state, model::kRouteOperationalStateWaitingForPeer);
  EXPECT_EQ(snapshot.routes[2].status_reason->code, "peer_missing");
  ASSERT_EQ(snapshot.peers.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(snapshot.peers[i].node_id, std::string(1, static_cast<char>('b' + i)));
    EXPECT_EQ(snapshot.peers[i].requirement, model::PeerRequirement{.permanent_route = true});
  }
  EXPECT_EQ(snapshot.peers[1].link_state, model::kPeerLinkStateDown);
  EXPECT_EQ(snapshot.peers[2].link_state, model::kPeerLinkStateUnknown);
}

TEST(SnapshotTest, SnapshotPeersInByteOrderOfTheirIds) {
  // Ids that agree in their first eight bytes, end within them, hold a zero byte or bytes
  // above 0x7f.
  const std::vector<std::string> ids = {"node-abcdefgh10",
                                        "node-abcdefgh2",
                                        "node-abcdefgh1",
                                        "node-a",
                                        std::string("node-a\0z", 8),
                                        "node-ab",
                                        "node-abcdefgh",
                                        "n\xc3\xa9",
                                        "node-abcdefgh10x",
                                        "",
                                        "b"};
  EffectiveBuilder b("a");
  b.AdoptPolicy(CompiledPolicy{});
  for (const std::string& id : ids) {
    if (!id.empty()) EffectiveBuilderAccess::Peers(b).Put(SnapPeer(id, model::kPeerLinkStateUp));
  }
  std::vector<std::string> want;
  for (const std::string& id : ids) {
    if (!id.empty()) want.push_back(id);
  }
  std::sort(want.begin(), want.end());

  const model::ResolvedPolicySnapshot snapshot = std::move(b).BuildResolvedSnapshot(State{});
  std::vector<std::string> got;
  for (const ResolvedPeer& p : snapshot.peers) got.push_back(p.node_id);
  EXPECT_EQ(got, want);
}

TEST(SnapshotTest, SnapshotCarriesTheBuildersRecords) {
  EffectiveBuilder b("a");
  CompiledPolicy policy;
  policy.routes = {SnapRoute("r1", "a", "u"), SnapRoute("r2", "a", "v")};
  model::Target target;
  target.id = "AAAAAAAAAAAAAAAA";
  policy.targets = {target};
  policy.diagnostics = {{"x", "second"}, {"a", "first"}};
  b.AdoptPolicy(policy);
  b.SetStamp({.manifest_generation = 3,
              .intent_generation = 4,
              .peer_facts_generation = 5,
              .local_address = *base::ParseAddr("100.64.0.1")});
  RouteSuppressions& suppressions = EffectiveBuilderAccess::Suppressions(b);
  suppressions.Add("r2", std::vector<RouteID>{"r1"});
  suppressions.SetCause("r2", std::string(model::kRouteSuppressionCauseFallbackElection));
  State state;
  state.selected_target_ids = std::vector<TargetID>{target.id};

  // The snapshot takes the builder's records.
  const CompiledPolicy built = b.policy().Clone();
  const std::vector<ResolvedPolicyRoute> built_routes = b.policy_routes();
  const model::ResolvedPolicySnapshot s = std::move(b).BuildResolvedSnapshot(state);
  EXPECT_EQ(s.generation, 0u);
  EXPECT_EQ(s.manifest_generation, 3u);
  EXPECT_EQ(s.intent_generation, 4u);
  EXPECT_EQ(s.peer_facts_generation, 5u);
  EXPECT_EQ(s.local_node_id, "a");
  EXPECT_EQ(s.local_address, *base::ParseAddr("100.64.0.1"));
  EXPECT_EQ(s.targets, policy.targets);
  EXPECT_EQ(s.selected_target_ids, std::vector<TargetID>{target.id});
  EXPECT_EQ(s.diagnostics, built.diagnostics);  // as the build left them
  ASSERT_EQ(s.routes.size(), 2u);
  EXPECT_TRUE(s.routes[0].suppressed_by_route_ids.empty());
  EXPECT_EQ(s.routes[0].suppression_cause, "");
  EXPECT_EQ(s.routes[1].suppressed_by_route_ids, std::vector<RouteID>{"r1"});
  EXPECT_EQ(s.routes[1].suppression_cause, "fallbackElection");
  EXPECT_EQ(static_cast<const PolicyRoute&>(s.routes[1]),
            static_cast<const PolicyRoute&>(built_routes[1]));

  EffectiveBuilder unselected;
  unselected.AdoptPolicy(policy);
  EXPECT_TRUE(std::move(unselected).BuildResolvedSnapshot(State{}).selected_target_ids.empty());
}

model::LocalNetworkCandidate Candidate(std::string id, std::string type,
                                       std::vector<RouteID> routes, bool permanent = false) {
  return {std::move(id), std::move(type), std::move(routes), permanent};
}

ResolvedPolicyRoute LocalNetworkRoute(std::string id, std::string_view validity,
                                      model::RouteIntent intent) {
  ResolvedPolicyRoute r;
  r.id = std::move(id);
  r.policy_validity = std::string(validity);
  r.intent = intent;
  return r;
}

TEST(SnapshotTest, LocalNetworks) {
  const model::RouteIntent selected{.local_selection = true};
  const model::RouteIntent requested{.remote_request = true};
  const std::vector<ResolvedPolicyRoute> routes = {
      LocalNetworkRoute("sel", "valid", selected),
      LocalNetworkRoute("req", "valid", requested),
      LocalNetworkRoute("blocked", "blocked", requested),  // not desired: counts for nothing
      LocalNetworkRoute("idle", "valid", {}),
  };
  const std::vector<model::LocalNetworkCandidate> candidates = {
      Candidate("n3", "wifi", {"blocked", "idle"}),
      Candidate("n1", "", {"sel"}),
      Candidate(" n1 ", " lan ", {"req", "gone"}),
      Candidate("n2", "wifi", {}, /*permanent=*/true),
      Candidate("n2", "lan", {}),
      Candidate("n2", "", {}),
      Candidate("  ", "lan", {"sel"}),
  };
  struct Want {
    std::string id;
    std::string type;
    model::RouteIntent intent;
  };
  const Want want[] = {
      {"n1", "lan", {.local_selection = true, .remote_request = true}},
      {"n2", "lan", {.permanent_route = true}},
      {"n3", "wifi", {}},
  };
  const std::vector<model::ResolvedLocalNetwork> networks =
      ResolveLocalNetworks(candidates, routes);
  ASSERT_EQ(networks.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(networks[i].network_id, want[i].id);
    EXPECT_EQ(networks[i].network_type, want[i].type);
    EXPECT_EQ(networks[i].intent, want[i].intent);
  }
}

}  // namespace
}  // namespace cv::component::connectivity
