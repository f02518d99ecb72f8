#include "wireguard/device/allowed_ips.h"

#include <bit>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace cv::wireguard::device {
namespace {

std::uint32_t LoadBig32(const std::uint8_t* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof(value));
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap32(value);
  return value;
}

std::uint64_t LoadBig64(const std::uint8_t* bytes) {
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof(value));
  if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
  return value;
}

// The number of leading bits in which two addresses of length bytes (4 or 16) agree.
int CommonBits(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
  if (length == 4) return std::countl_zero(LoadBig32(a) ^ LoadBig32(b));
  const std::uint64_t high = LoadBig64(a) ^ LoadBig64(b);
  if (high != 0) return std::countl_zero(high);
  return 64 + std::countl_zero(LoadBig64(a + 8) ^ LoadBig64(b + 8));
}

// Clears every bit after the first cidr.
void MaskBits(std::array<std::uint8_t, 16>& bits, std::uint8_t cidr) {
  for (std::size_t i = 0; i < bits.size(); ++i) {
    const int keep = static_cast<int>(cidr) - static_cast<int>(i) * 8;
    if (keep <= 0) {
      bits[i] = 0;
    } else if (keep < 8) {
      bits[i] &= static_cast<std::uint8_t>(0xff << (8 - keep));
    }
  }
}

// The bit of address after node's prefix: which child leads on towards address.
template <class NodeT>
int ChooseChild(const NodeT& node, const std::uint8_t* address) {
  return (address[node.bit_at_byte] >> node.bit_at_shift) & 1;
}

// A prefix as the trie keys it: masked address bytes, their count (4 or 16) and the length.
struct TrieKey {
  std::array<std::uint8_t, 16> address{};
  std::uint8_t length = 16;
  std::uint8_t cidr = 0;
};

TrieKey KeyOf(const base::Prefix& prefix) {
  const base::Prefix masked = prefix.Masked();
  TrieKey key;
  key.cidr = static_cast<std::uint8_t>(masked.Bits());
  if (masked.Addr().Is4()) {
    const auto v4 = masked.Addr().As4();
    std::memcpy(key.address.data(), v4.data(), v4.size());
    key.length = 4;
  } else {
    key.address = masked.Addr().As16();
  }
  return key;
}

}  // namespace

AllowedIPs::Slot& AllowedIPs::SlotOf(Node& node) {
  return node.parent != nullptr ? node.parent->child[node.parent_bit] : RootFor(node.length);
}

std::unique_ptr<AllowedIPs::Node> AllowedIPs::NewNode(std::shared_ptr<Peer> peer,
                                                      const std::array<std::uint8_t, 16>& bits,
                                                      std::uint8_t length, std::uint8_t cidr) {
  auto node = std::make_unique<Node>();
  node->peer = std::move(peer);
  node->cidr = cidr;
  node->bit_at_byte = cidr / 8;
  node->bit_at_shift = 7 - cidr % 8;
  node->length = length;
  node->bits = bits;
  MaskBits(node->bits, cidr);
  return node;
}

void AllowedIPs::AppendToPeer(Node& node) {
  PeerEntries& entries = entries_[node.peer.get()];
  node.peer_prev = entries.last;
  node.peer_next = nullptr;
  if (entries.last != nullptr) {
    entries.last->peer_next = &node;
  } else {
    entries.first = &node;
  }
  entries.last = &node;
}

void AllowedIPs::UnlinkFromPeer(Node& node) {
  auto it = entries_.find(node.peer.get());
  if (it == entries_.end()) return;
  PeerEntries& entries = it->second;
  (node.peer_prev != nullptr ? node.peer_prev->peer_next : entries.first) = node.peer_next;
  (node.peer_next != nullptr ? node.peer_next->peer_prev : entries.last) = node.peer_prev;
  node.peer_prev = node.peer_next = nullptr;
  if (entries.first == nullptr) entries_.erase(it);
}

void AllowedIPs::Insert(const base::Prefix& prefix, std::shared_ptr<Peer> peer) {
  if (!prefix.IsValid()) throw std::invalid_argument("allowed IPs: invalid prefix");
  if (!peer) throw std::invalid_argument("allowed IPs: no peer");
  const TrieKey key = KeyOf(prefix);
  base::MutexLock lock(mutex_);
  InsertLocked(RootFor(key.length), key.address, key.length, key.cidr, std::move(peer));
}

void AllowedIPs::InsertLocked(Slot& root, const std::array<std::uint8_t, 16>& address,
                              std::uint8_t length, std::uint8_t cidr, std::shared_ptr<Peer> peer) {
  if (!root) {
    root = NewNode(std::move(peer), address, length, cidr);
    AppendToPeer(*root);
    return;
  }

  // The deepest node whose prefix contains the new one, and whether it is exactly that prefix.
  Node* parent = nullptr;
  for (Node* node = root.get(); node != nullptr && node->cidr <= cidr &&
                                CommonBits(node->bits.data(), address.data(), length) >= node->cidr;
       node = node->child[ChooseChild(*node, address.data())].get()) {
    parent = node;
    if (node->cidr == cidr) {
      UnlinkFromPeer(*node);
      node->peer = std::move(peer);
      AppendToPeer(*node);
      return;
    }
  }

  std::unique_ptr<Node> added = NewNode(std::move(peer), address, length, cidr);
  AppendToPeer(*added);
  Slot* slot = &root;
  std::uint8_t slot_bit = 2;
  if (parent != nullptr) {
    slot_bit = static_cast<std::uint8_t>(ChooseChild(*parent, address.data()));
    slot = &parent->child[slot_bit];
    if (!*slot) {
      added->parent = parent;
      added->parent_bit = slot_bit;
      *slot = std::move(added);
      return;
    }
  }

  // The node now in the slot does not contain the new prefix: hang it under the new node when
  // the new prefix contains it, else join both under a new branch node.
  Node& down = **slot;
  const int common = CommonBits(down.bits.data(), address.data(), length);
  const std::uint8_t branch_cidr = static_cast<std::uint8_t>(common < cidr ? common : cidr);
  std::unique_ptr<Node> top;
  if (branch_cidr == cidr) {
    top = std::move(added);
  } else {
    top = NewNode(nullptr, address, length, branch_cidr);
    const int added_bit = ChooseChild(*top, added->bits.data());
    added->parent = top.get();
    added->parent_bit = static_cast<std::uint8_t>(added_bit);
    top->child[added_bit] = std::move(added);
  }
  const int down_bit = ChooseChild(*top, down.bits.data());
  down.parent = top.get();
  down.parent_bit = static_cast<std::uint8_t>(down_bit);
  top->child[down_bit] = std::move(*slot);
  top->parent = parent;
  top->parent_bit = slot_bit;
  *slot = std::move(top);
}

void AllowedIPs::RemoveNode(Node& node) {
  UnlinkFromPeer(node);
  node.peer.reset();
  if (node.child[0] && node.child[1]) return;  // stays as a branch node

  Node* const parent = node.parent;
  const std::uint8_t parent_bit = node.parent_bit;
  Slot& slot = SlotOf(node);
  std::unique_ptr<Node> self = std::move(slot);
  std::unique_ptr<Node> only_child = std::move(self->child[0] ? self->child[0] : self->child[1]);
  if (only_child) {
    only_child->parent = parent;
    only_child->parent_bit = parent_bit;
  }
  slot = std::move(only_child);
  if (slot || parent == nullptr || parent->peer) return;

  // The parent is a branch node left with one child: the sibling takes the parent's place.
  Slot& parent_slot = SlotOf(*parent);
  std::unique_ptr<Node> branch = std::move(parent_slot);
  std::unique_ptr<Node> sibling = std::move(branch->child[parent_bit ^ 1]);
  sibling->parent = branch->parent;
  sibling->parent_bit = branch->parent_bit;
  parent_slot = std::move(sibling);
}

void AllowedIPs::Remove(const base::Prefix& prefix, const Peer* peer) {
  if (!prefix.IsValid()) return;
  const TrieKey key = KeyOf(prefix);
  base::MutexLock lock(mutex_);
  for (Node* node = RootFor(key.length).get();
       node != nullptr && node->cidr <= key.cidr &&
       CommonBits(node->bits.data(), key.address.data(), key.length) >= node->cidr;
       node = node->child[ChooseChild(*node, key.address.data())].get()) {
    if (node->cidr == key.cidr) {
      if (node->peer.get() == peer) RemoveNode(*node);
      return;
    }
  }
}

void AllowedIPs::RemoveByPeer(const Peer* peer) {
  base::MutexLock lock(mutex_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) return;
  // Removal deletes only the removed node and branch nodes, never another node of this peer.
  for (Node* node = it->second.first; node != nullptr;) {
    Node* next = node->peer_next;
    RemoveNode(*node);
    node = next;
  }
}

std::shared_ptr<Peer> AllowedIPs::Lookup(std::span<const std::uint8_t> address) const {
  const std::size_t length = address.size();
  if (length != 4 && length != 16) return nullptr;
  base::ReaderLock lock(mutex_);
  const Node* found = nullptr;
  const Node* node = (length == 4 ? ipv4_ : ipv6_).get();
  while (node != nullptr && CommonBits(node->bits.data(), address.data(), length) >= node->cidr) {
    if (node->peer) found = node;
    if (node->bit_at_byte == length) break;  // a full-length prefix has no children
    node = node->child[ChooseChild(*node, address.data())].get();
  }
  return found != nullptr ? found->peer : nullptr;
}

void AllowedIPs::EntriesForPeer(const Peer* peer,
                                const std::function<bool(const base::Prefix&)>& visitor) const {
  base::ReaderLock lock(mutex_);
  auto it = entries_.find(peer);
  if (it == entries_.end()) return;
  for (const Node* node = it->second.first; node != nullptr; node = node->peer_next) {
    base::Addr addr;
    if (node->length == 4) {
      addr = base::AddrFrom4({node->bits[0], node->bits[1], node->bits[2], node->bits[3]});
    } else {
      addr = base::AddrFrom16(node->bits);
    }
    if (!visitor(base::PrefixFrom(addr, node->cidr))) return;
  }
}

}  // namespace cv::wireguard::device
