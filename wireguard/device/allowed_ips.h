// The cryptokey routing table: IP prefixes mapped to peers, one path-compressed binary trie per
// family. Lookup gives the peer of the longest prefix containing an address; the send path asks
// it for every packet's destination, the receive path for every decrypted packet's source. One
// read-write lock: lookups run in parallel, changes exclusively. The table holds a reference on
// each peer that owns a prefix, so a peer found by Lookup stays valid after its removal.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>

#include "base/mutex.h"
#include "base/netip.h"

namespace cv::wireguard::device {

struct Peer;

class AllowedIPs {
 public:
  AllowedIPs() = default;
  AllowedIPs(const AllowedIPs&) = delete;
  AllowedIPs& operator=(const AllowedIPs&) = delete;

  // Maps prefix (host bits cleared) to peer, taking it from any earlier owner of exactly that
  // prefix. An IPv4 prefix goes to the IPv4 trie; every other one, IPv4-mapped IPv6 included, to
  // the IPv6 trie. Throws std::invalid_argument for an invalid prefix or no peer.
  void Insert(const base::Prefix& prefix, std::shared_ptr<Peer> peer);
  // Unmaps prefix if peer owns exactly that prefix; otherwise nothing.
  void Remove(const base::Prefix& prefix, const Peer* peer);
  // Unmaps every prefix of peer.
  void RemoveByPeer(const Peer* peer);
  // The peer of the longest prefix containing address (4 bytes: IPv4, 16: IPv6), or none.
  // Allocates nothing.
  std::shared_ptr<Peer> Lookup(std::span<const std::uint8_t> address) const;
  // Calls visitor for each of peer's prefixes, in the order they came to name it, until it
  // returns false. Runs under the read lock: visitor must not change the table.
  void EntriesForPeer(const Peer* peer,
                      const std::function<bool(const base::Prefix&)>& visitor) const;

 private:
  friend class AllowedIPsInspector;

  struct Node {
    std::shared_ptr<Peer> peer;  // none for a branch node that only joins two subtrees
    std::array<std::unique_ptr<Node>, 2> child;
    Node* parent = nullptr;       // none in the root slot
    std::uint8_t parent_bit = 2;  // the parent's child slot holding this node; 2: a root slot
    std::uint8_t cidr = 0;
    std::uint8_t bit_at_byte = 0;  // where the bit after the prefix is, which selects the child
    std::uint8_t bit_at_shift = 0;
    std::uint8_t length = 0;              // address bytes: 4 or 16
    std::array<std::uint8_t, 16> bits{};  // the prefix's address, bits after cidr cleared
    Node* peer_prev = nullptr;            // the peer's list of the nodes that name it
    Node* peer_next = nullptr;
  };
  struct PeerEntries {
    Node* first = nullptr;
    Node* last = nullptr;
  };
  using Slot = std::unique_ptr<Node>;

  Slot& RootFor(std::size_t length) REQUIRES(mutex_) { return length == 4 ? ipv4_ : ipv6_; }
  Slot& SlotOf(Node& node) REQUIRES(mutex_);
  void InsertLocked(Slot& root, const std::array<std::uint8_t, 16>& address, std::uint8_t length,
                    std::uint8_t cidr, std::shared_ptr<Peer> peer) REQUIRES(mutex_);
  std::unique_ptr<Node> NewNode(std::shared_ptr<Peer> peer,
                                const std::array<std::uint8_t, 16>& bits, std::uint8_t length,
                                std::uint8_t cidr);
  void AppendToPeer(Node& node) REQUIRES(mutex_);
  void UnlinkFromPeer(Node& node) REQUIRES(mutex_);
  void RemoveNode(Node& node) REQUIRES(mutex_);

  mutable base::SharedMutex mutex_;
  Slot ipv4_ GUARDED_BY(mutex_);
  Slot ipv6_ GUARDED_BY(mutex_);
  std::unordered_map<const Peer*, PeerEntries> entries_ GUARDED_BY(mutex_);
};

}  // namespace cv::wireguard::device
