#include "pkg/security/policy_unique.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "pkg/security/policy_derive.h"
#include "pkg/security/subjects.h"

namespace cv::security {
namespace {

// Up to this many members a list is searched one by one.
constexpr std::size_t kLinearLimit = 8;

void Mix(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// The length and the first eight bytes of the text: cheaper than hashing it whole, and enough to
// tell apart the short words of a service.
void MixText(std::size_t& seed, std::string_view text) {
  std::uint64_t head = 0;
  if (!text.empty()) std::memcpy(&head, text.data(), std::min(text.size(), sizeof(head)));
  Mix(seed, text.size());
  Mix(seed, head);
}

}  // namespace

std::optional<std::size_t> UniquePolicies::SubjectHash(const Subject& subject) {
  if (!subject.entity || subject.entity->EntityID().empty()) return std::nullopt;
  std::size_t seed = subject.entity->IdentityHash();
  Mix(seed, subject.services.size());
  if (subject.services.size() == 1 && subject.services[0]) {
    const Service& service = *subject.services[0];
    Mix(seed, service.id.has_value());
    if (service.id) MixText(seed, *service.id);
    MixText(seed, service.protocol);
    Mix(seed, static_cast<std::size_t>(service.port));
  }
  return seed;
}

namespace {

void MixBound(std::size_t& seed, const PolicyDate& bound) {
  Mix(seed, bound != nullptr);
  if (bound) Mix(seed, static_cast<std::size_t>(bound->Time().Unix()));
}

// The hash of what a derivation of from takes from it, with the direction. The origin, mode and
// class are left out: the policies of one list nearly always share them, so hashing them would
// separate nothing.
std::size_t DerivationHash(const Policy& from, bool bidirectional) {
  std::size_t seed = 0;
  Mix(seed, bidirectional);
  Mix(seed, from.is_enabled);
  MixBound(seed, from.valid_from_date);
  MixBound(seed, from.valid_until_date);
  return seed;
}

// The low bits pick the slot, so every input bit must reach them. Never 0, which a policy's kept
// hash reads as unknown.
std::size_t Finalize(std::size_t src, std::size_t dst, std::size_t derivation) {
  std::size_t h = src;
  Mix(h, dst);
  Mix(h, derivation);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h != 0 ? h : 1;
}

// The hash of everything Equal compares; nullopt for a policy that equals nothing. A policy the
// index built keeps its hash.
std::optional<std::size_t> EqualityHash(const PolicyRef& policy) {
  if (!policy) return std::nullopt;
  if (const std::size_t kept = policy->indexed_hash.Get(); kept != 0) return kept;
  const std::optional<std::size_t> src = UniquePolicies::SubjectHash(policy->src);
  const std::optional<std::size_t> dst = UniquePolicies::SubjectHash(policy->dst);
  if (!src || !dst) return std::nullopt;
  return Finalize(*src, *dst, DerivationHash(*policy, policy->is_bidirectional));
}

}  // namespace

UniquePolicies::UniquePolicies(Policies list) : list_(std::move(list)) {
  if (list_.size() > kLinearLimit) Grow(list_.size());
}

void UniquePolicies::Reserve(std::size_t n) {
  list_.reserve(n);
  if (n > kLinearLimit) Grow(n);
}

// Keeps the table at most half full; a new table indexes every member of the list.
void UniquePolicies::Grow(std::size_t capacity) {
  std::size_t size = 16;
  while (size < 2 * capacity) size *= 2;
  if (size <= slots_.size()) return;
  const bool built = !slots_.empty();
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
  indexed_ = 0;
  if (built) {
    for (const Slot& slot : old) {
      if (slot.position != kEmpty) Insert(slot.hash, slot.position);
    }
    return;
  }
  for (std::size_t i = 0; i < list_.size(); ++i) {
    if (std::optional<std::size_t> hash = EqualityHash(list_[i])) Insert(*hash, i);
  }
}

void UniquePolicies::Insert(std::size_t hash, std::size_t position) {
  if (2 * (indexed_ + 1) > slots_.size()) Grow(indexed_ + 1);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].position != kEmpty) i = (i + 1) & mask;
  slots_[i] = {static_cast<std::uint32_t>(hash), static_cast<std::uint32_t>(position)};
  ++indexed_;
}

template <class Equal, class Make>
void UniquePolicies::AddIfNew(std::size_t hash, const Equal& equal, const Make& make) {
  if (slots_.empty()) {
    for (const PolicyRef& member : list_) {
      if (member && equal(*member)) return;
    }
    list_.push_back(make());
    if (list_.size() > kLinearLimit) Grow(list_.size());
    return;
  }
  const std::size_t mask = slots_.size() - 1;
  const auto low = static_cast<std::uint32_t>(hash);
  for (std::size_t i = hash & mask; slots_[i].position != kEmpty; i = (i + 1) & mask) {
    if (slots_[i].hash != low) continue;
    const PolicyRef& member = list_[slots_[i].position];
    if (member && equal(*member)) return;
  }
  list_.push_back(make());
  Insert(hash, list_.size() - 1);
}

template <class Ref>
void UniquePolicies::AddShared(Ref&& policy) {
  const std::optional<std::size_t> hash = EqualityHash(policy);
  if (!hash) {
    list_.push_back(std::forward<Ref>(policy));
    if (slots_.empty() && list_.size() > kLinearLimit) Grow(list_.size());
    return;
  }
  AddIfNew(
      *hash, [&](const Policy& member) { return member.Equal(*policy); },
      [&] { return PolicyRef(std::forward<Ref>(policy)); });
}

void UniquePolicies::Add(const PolicyRef& policy) { AddShared(policy); }
void UniquePolicies::Add(PolicyRef&& policy) { AddShared(std::move(policy)); }

PolicyRef UniquePolicies::Derive(const Policy& from, const Subject& src, const Subject& dst,
                                 bool bidirectional, std::size_t hash) {
  PolicyRef policy = blocks_.Emplace([&] { return Derivation(from, src, dst, bidirectional); });
  policy->indexed_hash.Set(hash);
  return policy;
}

void UniquePolicies::AddAll(const Policies& policies) {
  for (const PolicyRef& policy : policies) Add(policy);
}

void UniquePolicies::AddDerived(const Policy& from, const Subject& src, const Subject& dst,
                                bool bidirectional) {
  const std::optional<std::size_t> src_hash = SubjectHash(src);
  const std::optional<std::size_t> dst_hash = SubjectHash(dst);
  if (!src_hash || !dst_hash) {
    Add(Derive(from, src, dst, bidirectional));
    return;
  }
  AddDerivedHashed(from, src, *src_hash, dst, *dst_hash, DerivationHash(from, bidirectional),
                   bidirectional);
}

void UniquePolicies::AddDerivedHashed(const Policy& from, const Subject& src, std::size_t src_hash,
                                      const Subject& dst, std::size_t dst_hash,
                                      std::size_t derivation_hash, bool bidirectional) {
  const std::size_t hash = Finalize(src_hash, dst_hash, derivation_hash);
  AddIfNew(
      hash,
      [&](const Policy& member) { return EqualsDerived(member, from, src, dst, bidirectional); },
      [&] { return Derive(from, src, dst, bidirectional, hash); });
}

void UniquePolicies::AddPairs(const Policy& from, std::span<const Subject> srcs,
                              std::span<const Subject> dsts, bool bidirectional) {
  src_hashes_.clear();
  for (const Subject& src : srcs) src_hashes_.push_back(SubjectHash(src));
  dst_hashes_.clear();
  for (const Subject& dst : dsts) dst_hashes_.push_back(SubjectHash(dst));
  AddHashedPairs(from, srcs, src_hashes_, dsts, dst_hashes_, bidirectional);
}

void UniquePolicies::AddHashedPairs(const Policy& from, std::span<const Subject> srcs,
                                    std::span<const std::optional<std::size_t>> src_hashes,
                                    std::span<const Subject> dsts,
                                    std::span<const std::optional<std::size_t>> dst_hashes,
                                    bool bidirectional) {
  const std::size_t derivation_hash = DerivationHash(from, bidirectional);
  for (std::size_t i = 0; i < srcs.size(); ++i) {
    for (std::size_t j = 0; j < dsts.size(); ++j) {
      if (src_hashes[i] && dst_hashes[j]) {
        AddDerivedHashed(from, srcs[i], *src_hashes[i], dsts[j], *dst_hashes[j], derivation_hash,
                         bidirectional);
      } else {
        Add(Derive(from, srcs[i], dsts[j], bidirectional));
      }
    }
  }
}

}  // namespace cv::security
