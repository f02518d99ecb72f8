#include "pkg/security/policy_unique.h"

#include <functional>
#include <optional>
#include <string_view>

namespace cv::security {
namespace {

void Mix(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

void MixText(std::size_t& seed, std::string_view text) {
  Mix(seed, std::hash<std::string_view>()(text));
}

// False for a subject that equals nothing (no entity, or an entity with an empty id).
bool MixSubject(std::size_t& seed, const Subject& subject) {
  if (!subject.Entity || subject.Entity->EntityID().empty()) return false;
  MixText(seed, subject.Entity->EntityType().String());
  MixText(seed, subject.Entity->EntityID());
  Mix(seed, subject.Services.size());
  if (subject.Services.size() == 1 && subject.Services[0]) {
    const Service& service = *subject.Services[0];
    Mix(seed, service.ID.has_value());
    if (service.ID) MixText(seed, *service.ID);
    MixText(seed, service.Protocol);
    Mix(seed, static_cast<std::size_t>(service.Port));
  }
  return true;
}

void MixBound(std::size_t& seed, const std::optional<CanonicalTime>& bound) {
  Mix(seed, bound.has_value());
  if (bound) Mix(seed, static_cast<std::size_t>(bound->Time().Unix()));
}

// The low bits pick the slot, so every input bit must reach them.
std::size_t Finalize(std::size_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The hash of everything Equal compares; nullopt for a policy that equals nothing.
std::optional<std::size_t> EqualityHash(const PolicyRef& policy) {
  if (!policy) return std::nullopt;
  std::size_t seed = 0;
  if (!MixSubject(seed, policy->Src) || !MixSubject(seed, policy->Dst)) return std::nullopt;
  MixText(seed, policy->Origin);
  MixText(seed, policy->SourceNetworkMode);
  MixText(seed, NormalizedConnectivityClass(policy->ConnectivityClass));
  Mix(seed, policy->IsBidirectional);
  Mix(seed, policy->IsEnabled);
  MixBound(seed, policy->ValidFromDate);
  MixBound(seed, policy->ValidUntilDate);
  return Finalize(seed);
}

}  // namespace

UniquePolicies::UniquePolicies(Policies list) : list_(std::move(list)) {
  Grow(list_.size());
  for (std::size_t i = 0; i < list_.size(); ++i) {
    if (std::optional<std::size_t> hash = EqualityHash(list_[i])) Insert(*hash, i);
  }
}

void UniquePolicies::Reserve(std::size_t n) {
  list_.reserve(n);
  Grow(n);
}

// Keeps the table at most half full.
void UniquePolicies::Grow(std::size_t capacity) {
  std::size_t size = 16;
  while (size < 2 * capacity) size *= 2;
  if (size <= slots_.size()) return;
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
  indexed_ = 0;
  for (const Slot& slot : old) {
    if (slot.position != kEmpty) Insert(slot.hash, slot.position);
  }
}

void UniquePolicies::Insert(std::size_t hash, std::size_t position) {
  if (2 * (indexed_ + 1) > slots_.size()) Grow(indexed_ + 1);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].position != kEmpty) i = (i + 1) & mask;
  slots_[i] = {hash, position};
  ++indexed_;
}

void UniquePolicies::Add(const PolicyRef& policy) {
  const std::optional<std::size_t> hash = EqualityHash(policy);
  if (!hash) {
    list_.push_back(policy);
    return;
  }
  if (!slots_.empty()) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = *hash & mask; slots_[i].position != kEmpty; i = (i + 1) & mask) {
      if (slots_[i].hash == *hash && Policies::Same(list_[slots_[i].position], policy)) return;
    }
  }
  Insert(*hash, list_.size());
  list_.push_back(policy);
}

void UniquePolicies::AddAll(const Policies& policies) {
  for (const PolicyRef& policy : policies) Add(policy);
}

}  // namespace cv::security
