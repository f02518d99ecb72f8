#include "wireguard/device/allowed_ips.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace cv::wireguard::device {

// Walks the tries and checks the invariants that lookups and removals rely on.
class AllowedIPsInspector {
 public:
  // Empty when every invariant holds, else the first violation.
  static std::string Check(const AllowedIPs& table) {
    std::string problem;
    std::size_t named = 0;
    for (const auto* root : {&table.ipv4_, &table.ipv6_}) {
      if (*root && (*root)->parent != nullptr) return "root has a parent";
      if (*root && (*root)->parent_bit != 2) return "root slot type is not 2";
      problem = CheckNode(table, root->get(), nullptr, named);
      if (!problem.empty()) return problem;
    }
    std::size_t listed = 0;
    for (const auto& [peer, entries] : table.entries_) {
      if (entries.first == nullptr) return "empty list kept";
      const AllowedIPs::Node* previous = nullptr;
      for (const AllowedIPs::Node* node = entries.first; node != nullptr; node = node->peer_next) {
        if (node->peer.get() != peer) return "list holds a node of another peer";
        if (node->peer_prev != previous) return "broken list links";
        previous = node;
        ++listed;
      }
      if (entries.last != previous) return "list tail is wrong";
    }
    if (listed != named) return "nodes with a peer and list entries differ";
    return "";
  }

  static std::size_t NodeCount(const AllowedIPs& table) {
    return Count(table.ipv4_.get()) + Count(table.ipv6_.get());
  }

 private:
  static std::size_t Count(const AllowedIPs::Node* node) {
    if (node == nullptr) return 0;
    return 1 + Count(node->child[0].get()) + Count(node->child[1].get());
  }

  static int Bit(const std::array<std::uint8_t, 16>& bits, int index) {
    return (bits[index / 8] >> (7 - index % 8)) & 1;
  }

  static std::string CheckNode(const AllowedIPs& table, const AllowedIPs::Node* node,
                               const AllowedIPs::Node* parent, std::size_t& named) {
    if (node == nullptr) return "";
    if (node->parent != parent) return "wrong parent link";
    if (node->peer) ++named;
    if (!node->peer && !(node->child[0] && node->child[1])) {
      return "branch node with fewer than two children";
    }
    for (int i = node->cidr; i < node->length * 8; ++i) {
      if (Bit(node->bits, i) != 0) return "host bits set";
    }
    if (node->bit_at_byte != node->cidr / 8 || node->bit_at_shift != 7 - node->cidr % 8) {
      return "wrong selecting position";
    }
    if (parent != nullptr) {
      if (node->cidr <= parent->cidr) return "cidr does not grow";
      for (int i = 0; i < parent->cidr; ++i) {
        if (Bit(node->bits, i) != Bit(parent->bits, i)) return "bits disagree with parent";
      }
      if (Bit(node->bits, parent->cidr) != node->parent_bit) return "hangs in the wrong slot";
      if (parent->child[node->parent_bit].get() != node) return "parent slot mismatch";
    }
    for (const auto& child : node->child) {
      std::string problem = CheckNode(table, child.get(), node, named);
      if (!problem.empty()) return problem;
    }
    return "";
  }
};

namespace {

// The table never looks inside a peer, so stand-ins that share one owner serve as peers.
std::vector<std::shared_ptr<Peer>> FakePeers(std::size_t count) {
  auto storage = std::make_shared<std::vector<std::max_align_t>>(count);
  std::vector<std::shared_ptr<Peer>> peers;
  for (std::size_t i = 0; i < count; ++i) {
    peers.emplace_back(storage, reinterpret_cast<Peer*>(&(*storage)[i]));
  }
  return peers;
}

std::shared_ptr<Peer> LookupText(const AllowedIPs& table, const std::string& address) {
  return table.Lookup(base::MustParseAddr(address).AsSlice());
}

std::vector<std::string> Entries(const AllowedIPs& table, const std::shared_ptr<Peer>& peer) {
  std::vector<std::string> entries;
  table.EntriesForPeer(peer.get(), [&](const base::Prefix& prefix) {
    entries.push_back(prefix.String());
    return true;
  });
  return entries;
}

class AllowedIPsTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(AllowedIPsInspector::Check(table_), ""); }

  void Insert(const std::string& prefix, int peer) {
    table_.Insert(base::MustParsePrefix(prefix), peers_[peer]);
  }

  std::vector<std::shared_ptr<Peer>> peers_ = FakePeers(5);
  AllowedIPs table_;
};

TEST_F(AllowedIPsTest, LongestPrefixMatch) {
  Insert("10.0.0.0/8", 0);
  Insert("10.1.0.0/16", 1);
  Insert("10.1.2.128/25", 2);
  Insert("192.168.1.1/32", 3);
  Insert("2001:db8::/32", 0);
  Insert("2001:db8:1::/48", 1);
  Insert("2001:db8:1::1/128", 2);
  Insert("::ffff:10.0.0.0/104", 4);
  struct Case {
    std::string name;
    std::string address;
    int want;  // peer index, -1 for none
  };
  const Case cases[] = {
      {"inside the /16", "10.1.2.3", 1},
      {"only the /8", "10.2.0.1", 0},
      {"outside every prefix", "11.0.0.1", -1},
      {"the /25", "10.1.2.200", 2},
      {"a /32", "192.168.1.1", 3},
      {"next to a /32", "192.168.1.2", -1},
      {"the /128", "2001:db8:1::1", 2},
      {"next to the /128", "2001:db8:1::2", 1},
      {"only the /32 of IPv6", "2001:db8:2::1", 0},
      {"outside IPv6", "2001:db9::", -1},
      {"IPv4-mapped lives in the IPv6 trie", "::ffff:10.1.2.3", 4},
      {"an IPv4 packet never matches the mapped prefix", "10.200.0.1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LookupText(table_, c.address), c.want < 0 ? nullptr : peers_[c.want]);
  }
  EXPECT_EQ(table_.Lookup(std::vector<std::uint8_t>(5, 10)), nullptr);  // neither length
}

TEST_F(AllowedIPsTest, DefaultRoutesMatchTheirFamilyOnly) {
  Insert("0.0.0.0/0", 0);
  EXPECT_EQ(LookupText(table_, "203.0.113.9"), peers_[0]);
  EXPECT_EQ(LookupText(table_, "255.255.255.255"), peers_[0]);
  EXPECT_EQ(LookupText(table_, "2001:db8::1"), nullptr);
  Insert("::/0", 1);
  EXPECT_EQ(LookupText(table_, "2001:db8::1"), peers_[1]);
  EXPECT_EQ(LookupText(table_, "0.0.0.1"), peers_[0]);
}

TEST_F(AllowedIPsTest, InsertingAnOwnedPrefixMovesIt) {
  Insert("10.0.0.0/8", 0);
  Insert("172.16.0.0/12", 0);
  Insert("192.168.0.0/16", 1);
  Insert("10.0.0.0/8", 1);
  EXPECT_EQ(LookupText(table_, "10.9.9.9"), peers_[1]);
  EXPECT_EQ(Entries(table_, peers_[0]), (std::vector<std::string>{"172.16.0.0/12"}));
  EXPECT_EQ(Entries(table_, peers_[1]), (std::vector<std::string>{"192.168.0.0/16", "10.0.0.0/8"}));
  EXPECT_EQ(AllowedIPsInspector::NodeCount(table_), 5u);  // three prefixes, branches /0 and /1
}

TEST_F(AllowedIPsTest, HostBitsAreClearedOnInsert) {
  Insert("10.1.2.3/8", 0);
  Insert("2001:db8::1234/32", 0);
  EXPECT_EQ(Entries(table_, peers_[0]), (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"}));
  EXPECT_EQ(LookupText(table_, "10.200.0.1"), peers_[0]);
  // Removal masks the same way.
  table_.Remove(base::MustParsePrefix("10.9.9.9/8"), peers_[0].get());
  EXPECT_EQ(LookupText(table_, "10.200.0.1"), nullptr);
}

TEST_F(AllowedIPsTest, RemoveOnlyTheOwnersExactPrefix) {
  Insert("10.0.0.0/8", 0);
  Insert("10.1.0.0/16", 1);
  table_.Remove(base::MustParsePrefix("10.0.0.0/8"), peers_[1].get());  // not the owner
  table_.Remove(base::MustParsePrefix("10.0.0.0/9"), peers_[0].get());  // not exact
  EXPECT_EQ(LookupText(table_, "10.2.0.1"), peers_[0]);
  table_.Remove(base::MustParsePrefix("10.0.0.0/8"), peers_[0].get());
  EXPECT_EQ(LookupText(table_, "10.2.0.1"), nullptr);
  EXPECT_EQ(LookupText(table_, "10.1.2.3"), peers_[1]);
  EXPECT_EQ(AllowedIPsInspector::NodeCount(table_), 1u);
}

TEST_F(AllowedIPsTest, RemovingASiblingDropsTheBranchNode) {
  Insert("10.0.0.0/16", 0);
  Insert("10.1.0.0/16", 1);
  EXPECT_EQ(AllowedIPsInspector::NodeCount(table_), 3u);  // joined by a /15 branch
  EXPECT_EQ(AllowedIPsInspector::Check(table_), "");
  table_.Remove(base::MustParsePrefix("10.0.0.0/16"), peers_[0].get());
  EXPECT_EQ(AllowedIPsInspector::NodeCount(table_), 1u);
  EXPECT_EQ(LookupText(table_, "10.1.0.1"), peers_[1]);
  table_.Remove(base::MustParsePrefix("10.1.0.0/16"), peers_[1].get());
  EXPECT_EQ(AllowedIPsInspector::NodeCount(table_), 0u);
  EXPECT_EQ(LookupText(table_, "10.1.0.1"), nullptr);
}

TEST_F(AllowedIPsTest, RemoveByPeerTakesAllItsPrefixes) {
  Insert("10.0.0.0/8", 0);
  Insert("10.1.0.0/16", 1);
  Insert("10.1.2.0/24", 0);
  Insert("2001:db8::/32", 0);
  Insert("2001:db8:1::/48", 1);
  table_.RemoveByPeer(peers_[0].get());
  EXPECT_TRUE(Entries(table_, peers_[0]).empty());
  EXPECT_EQ(Entries(table_, peers_[1]),
            (std::vector<std::string>{"10.1.0.0/16", "2001:db8:1::/48"}));
  EXPECT_EQ(LookupText(table_, "10.1.2.3"), peers_[1]);
  EXPECT_EQ(LookupText(table_, "10.2.0.1"), nullptr);
  EXPECT_EQ(LookupText(table_, "2001:db8::1"), nullptr);
  EXPECT_EQ(AllowedIPsInspector::NodeCount(table_), 2u);
  table_.RemoveByPeer(peers_[0].get());  // nothing left to remove
}

TEST_F(AllowedIPsTest, EntriesForPeerStopsWhenTheVisitorSaysSo) {
  Insert("10.0.0.0/8", 0);
  Insert("10.1.0.0/16", 0);
  Insert("10.2.0.0/16", 0);
  std::vector<std::string> seen;
  table_.EntriesForPeer(peers_[0].get(), [&](const base::Prefix& prefix) {
    seen.push_back(prefix.String());
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.0/8", "10.1.0.0/16"}));
}

TEST_F(AllowedIPsTest, TableHoldsAReferenceOnItsPeers) {
  std::shared_ptr<Peer> found;
  {
    std::vector<std::shared_ptr<Peer>> own = FakePeers(1);
    std::weak_ptr<Peer> watch = own[0];
    table_.Insert(base::MustParsePrefix("10.0.0.0/8"), own[0]);
    own.clear();
    found = LookupText(table_, "10.0.0.1");
    table_.RemoveByPeer(found.get());
    EXPECT_FALSE(watch.expired());  // the lookup's result keeps it
  }
  EXPECT_NE(found, nullptr);
}

TEST(AllowedIPsInsertTest, RejectsInvalidArguments) {
  AllowedIPs table;
  EXPECT_THROW(table.Insert(base::Prefix(), FakePeers(1)[0]), std::invalid_argument);
  EXPECT_THROW(table.Insert(base::MustParsePrefix("10.0.0.0/8"), nullptr), std::invalid_argument);
}

// Random prefixes, insertions and removals against a linear scan of the same mapping.
TEST(AllowedIPsRandomTest, AgreesWithALinearScan) {
  std::mt19937_64 random(20240917);
  const std::vector<std::shared_ptr<Peer>> peers = FakePeers(8);
  AllowedIPs table;
  std::map<base::Prefix, int> reference;  // masked prefix -> peer index

  // Few distinct leading bits, so that prefixes nest and share branches.
  const auto random_addr = [&](bool v6) {
    std::array<std::uint8_t, 16> bytes{};
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random() & 0x83);
    if (!v6) return base::AddrFrom4({bytes[0], bytes[1], bytes[2], bytes[3]});
    return base::AddrFrom16(bytes);
  };
  const auto expected = [&](const base::Addr& addr) -> std::shared_ptr<Peer> {
    int best_bits = -1;
    std::shared_ptr<Peer> best;
    for (const auto& [prefix, peer] : reference) {
      if (prefix.Contains(addr) && prefix.Bits() > best_bits) {
        best_bits = prefix.Bits();
        best = peers[peer];
      }
    }
    return best;
  };

  for (int step = 0; step < 3000; ++step) {
    const bool v6 = random() % 2 == 0;
    const base::Addr addr = random_addr(v6);
    const int bits = static_cast<int>(random() % (addr.BitLen() + 1));
    const base::Prefix prefix = base::PrefixFrom(addr, bits).Masked();
    const int peer = static_cast<int>(random() % peers.size());
    switch (random() % 10) {
      case 0:
      case 1:
      case 2: {  // remove, by the owner or by another peer
        table.Remove(prefix, peers[peer].get());
        auto it = reference.find(prefix);
        if (it != reference.end() && it->second == peer) reference.erase(it);
        break;
      }
      case 3:
        if (step % 7 == 0) {
          table.RemoveByPeer(peers[peer].get());
          std::erase_if(reference, [&](const auto& entry) { return entry.second == peer; });
        }
        break;
      default:
        table.Insert(prefix, peers[peer]);
        reference[prefix] = peer;
    }
    if (step % 100 == 0) {
      ASSERT_EQ(AllowedIPsInspector::Check(table), "") << "step " << step;
    }
    for (int probe = 0; probe < 4; ++probe) {
      const base::Addr target = random_addr(random() % 2 == 0);
      ASSERT_EQ(table.Lookup(target.AsSlice()), expected(target))
          << "step " << step << " address " << target.String();
    }
  }
  // Every peer's list holds exactly its prefixes.
  for (std::size_t peer = 0; peer < peers.size(); ++peer) {
    std::set<std::string> want;
    for (const auto& [prefix, owner] : reference) {
      if (owner == static_cast<int>(peer)) want.insert(prefix.String());
    }
    const std::vector<std::string> listed = Entries(table, peers[peer]);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), want);
    EXPECT_EQ(listed.size(), want.size());
  }
}

// Lookups from several threads while another changes the table (run under ThreadSanitizer).
TEST(AllowedIPsConcurrencyTest, LookupsRunBesideChanges) {
  const std::vector<std::shared_ptr<Peer>> peers = FakePeers(2);
  AllowedIPs table;
  table.Insert(base::MustParsePrefix("10.0.0.0/8"), peers[0]);
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      const std::vector<std::uint8_t> address = base::MustParseAddr("10.1.2.3").AsSlice();
      while (!done.load()) {
        const std::shared_ptr<Peer> peer = table.Lookup(address);
        EXPECT_TRUE(peer == peers[0] || peer == peers[1]);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    table.Insert(base::MustParsePrefix("10.1.0.0/16"), peers[1]);
    table.Remove(base::MustParsePrefix("10.1.0.0/16"), peers[1].get());
  }
  done = true;
  for (auto& reader : readers) reader.join();
}

}  // namespace
}  // namespace cv::wireguard::device
