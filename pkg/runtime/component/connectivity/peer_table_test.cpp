#include "pkg/runtime/component/connectivity/peer_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "pkg/runtime/component/connectivity/id_index.h"

namespace cv::component::connectivity {
namespace {

namespace model = ::cv::connectivity;
using std::chrono::milliseconds;

TEST(IDIndexTest, EveryIDFindsItsLatestPosition) {
  // Enough ids that many share their first slot; two of them recorded again at a new position.
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back("n-" + std::to_string(i));
  ids.push_back(ids[7]);
  ids.push_back(ids[1500]);
  const auto id_at = [&](std::size_t position) -> std::string_view { return ids[position]; };
  IDIndex index;
  EXPECT_EQ(index.Find("n-1", id_at), std::nullopt);  // never reset
  index.Reset(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) index.Put(ids[i], i, id_at);

  for (std::size_t i = 0; i < 2000; ++i) {
    std::size_t want = i;
    if (i == 7) want = 2000;
    if (i == 1500) want = 2001;
    EXPECT_EQ(index.Find(ids[i], id_at), want) << ids[i];
  }
  for (std::string_view absent : {"", "n-", "n-2000", "n-1 ", "x"}) {
    EXPECT_EQ(index.Find(absent, id_at), std::nullopt) << absent;
  }
  std::vector<int> seen(ids.size());
  index.ForEach([&](std::size_t position) { ++seen[position]; });
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(seen[i], i == 7 || i == 1500 ? 0 : 1) << i;
  }
}

model::ResolvedPeer Peer(std::string id, int latency_ms) {
  model::ResolvedPeer peer;
  peer.node_id = std::move(id);
  peer.latency = milliseconds(latency_ms);
  peer.requirement.remote_request = true;
  return peer;
}

std::vector<std::string> IDsAndLatencies(std::span<const model::ResolvedPeer> peers) {
  std::vector<std::string> out;
  for (const model::ResolvedPeer& p : peers) {
    out.push_back(p.node_id + " " +
                  std::to_string(std::chrono::duration_cast<milliseconds>(p.latency).count()) +
                  (p.requirement.Any() ? " required" : ""));
  }
  return out;
}

TEST(PeerTableTest, IDsThatRunIntoEachOtherFindOnlyTheirOwnPeer) {
  // Held one after the other, an id and the start of the next one must not pass for another id.
  const std::string long_id(40, 'x');
  PeerTable table;
  table.Assign({Peer("a", 1), Peer("ab", 2), Peer("abc", 3), Peer("b", 4), Peer(long_id, 5)});
  const std::vector<std::string> ids = {"a", "ab", "abc", "b", long_id};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const model::ResolvedPeer* peer = table.Find(ids[i]);
    ASSERT_NE(peer, nullptr) << ids[i];
    EXPECT_EQ(table.PositionOf(*peer), i) << ids[i];
    EXPECT_FALSE(peer->requirement.Any()) << ids[i];
  }
  const std::vector<std::string> absent = {"abcb", "ba",          "bx",
                                           "abcd", long_id + "x", long_id.substr(1)};
  for (const std::string& id : absent) EXPECT_EQ(table.Find(id), nullptr) << id;
  table.Erase("ab");
  EXPECT_EQ(table.Find("ab"), nullptr);
  ASSERT_NE(table.Find("abc"), nullptr);
  EXPECT_EQ(table.PositionOf(*table.Find("abc")), 1u);

  // Ascending up to a repeat at the end: the later one stays.
  table.Assign({Peer("a", 1), Peer("b", 2), Peer("c", 3), Peer("c", 4)});
  EXPECT_EQ(IDsAndLatencies(table.list()), (std::vector<std::string>{"a 1", "b 2", "c 4"}));
  EXPECT_EQ(table.at("c").latency, milliseconds(4));
}

TEST(PeerTableTest, PeersNormalisedAndFoundByTheirIDs) {
  PeerTable table;
  table.Assign({Peer("c", 1), Peer(" a", 2), Peer("  ", 3), Peer("b", 4), Peer("a ", 5)});
  EXPECT_EQ(IDsAndLatencies(table.list()), (std::vector<std::string>{"a 5", "b 4", "c 1"}));
  ASSERT_NE(table.Find("b"), nullptr);
  EXPECT_EQ(table.PositionOf(*table.Find("b")), 1u);
  EXPECT_EQ(table.at("a").latency, milliseconds(5));
  EXPECT_EQ(table.Find(" a"), nullptr);  // ids are found as given
  EXPECT_EQ(table.Find(""), nullptr);
  EXPECT_THROW(table.at("d"), std::out_of_range);

  // A later peer of an id replaces it; a blank one adds nothing; the order holds.
  table.Put(Peer(" b ", 6));
  table.Put(Peer("0", 7));
  table.Put(Peer("", 8));
  table.Erase("c");
  table.Erase("absent");
  EXPECT_EQ(IDsAndLatencies(table.list()), (std::vector<std::string>{"0 7", "a 5", "b 6"}));
  EXPECT_EQ(table.Find("c"), nullptr);

  // Each peer's summary follows its record, through every change.
  model::ResolvedPeer up = Peer("b", 3);
  up.tunnel_configured = true;
  up.address = *base::ParseAddr("100.64.0.2");
  up.link_state = model::kPeerLinkStateUp;
  up.online_state = model::kPeerOnlineStateOffline;
  table.Put(up);
  model::ResolvedPeer online = Peer("0", 4);
  online.online_state = model::kPeerOnlineStateOnline;
  table.Put(online);
  struct Want {
    std::string id;
    PeerTable::Summary summary;
  };
  const Want want[] = {
      {"0", {.latency = milliseconds(4), .online = true}},
      {"a", {.latency = milliseconds(5)}},
      {"b", {.latency = milliseconds(3), .usable = true, .offline = true}},
  };
  for (const Want& w : want) {
    SCOPED_TRACE(w.id);
    const PeerTable::Summary& got = table.SummaryOf(table.at(w.id));
    EXPECT_EQ(got.latency, w.summary.latency);
    EXPECT_EQ(got.usable, w.summary.usable);
    EXPECT_EQ(got.online, w.summary.online);
    EXPECT_EQ(got.offline, w.summary.offline);
  }

  // The list taken out keeps every peer where it was.
  const model::ResolvedPeer* b = table.Find("b");
  const std::vector<model::ResolvedPeer> list = table.Take();
  EXPECT_EQ(&list[2], b);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.Find("b"), nullptr);
}

}  // namespace
}  // namespace cv::component::connectivity
