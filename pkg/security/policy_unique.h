// The add-unique step of the policy operations as a hash index. Policy::Equal is kept exactly:
// the hash covers only what Equal requires to be identical (entities, service counts, a lone
// service, flags, window instants), and candidates in one bucket are still compared with Equal.
// Subject equality is one-sided for lists of two or more services ([A, A] equals [A, B]), so only
// their count is hashed.
//
// Equal is transitive (the same entity ids, each service of one list equal to one of the
// other's, the same other fields), so de-duplicating a policy's own derivations before they
// meet the list keeps exactly what adding each derivation to the list directly keeps: a
// derivation that an earlier one equals is refused either by that one or by the member that
// refused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pkg/security/policies.h"
#include "pkg/security/policy_blocks.h"

namespace cv::security {

class UniquePolicies {
 public:
  // Starts from list as it is: its members are indexed, repeats among them kept.
  explicit UniquePolicies(Policies list = {});

  // Appends the policy unless an Equal one is already in the list; a policy given up is moved
  // into the list.
  void Add(const PolicyRef& policy);
  void Add(PolicyRef&& policy);
  void AddAll(const Policies& policies);
  // Appends the derivation of from with these subjects and direction unless an Equal policy is
  // already in the list; the derivation is built only when it is appended.
  void AddDerived(const Policy& from, const Subject& src, const Subject& dst, bool bidirectional);
  // AddDerived for every pair of a source and a destination subject, source-major: what AddAll
  // does with the pairs of Policy::ExpandWithEntities or ExpandServices.
  void AddPairs(const Policy& from, std::span<const Subject> srcs, std::span<const Subject> dsts,
                bool bidirectional);
  // AddPairs with the SubjectHash of each subject given beside it.
  void AddHashedPairs(const Policy& from, std::span<const Subject> srcs,
                      std::span<const std::optional<std::size_t>> src_hashes,
                      std::span<const Subject> dsts,
                      std::span<const std::optional<std::size_t>> dst_hashes, bool bidirectional);
  // The hash of what Equal compares in a subject; nullopt for a subject that equals nothing (no
  // entity, or an entity with an empty id).
  static std::optional<std::size_t> SubjectHash(const Subject& subject);
  void Reserve(std::size_t n);
  Policies Take() { return std::move(list_); }

 private:
  // Open addressing with linear probing: one flat table, no allocation per policy. A short list
  // is searched without the table. Positions fit 32 bits: a list of 2^32 policies would need
  // 64 GiB for its references alone.
  struct Slot {
    std::uint32_t hash = 0;           // the low bits of the policy's hash
    std::uint32_t position = kEmpty;  // in list_
  };
  static constexpr std::uint32_t kEmpty = static_cast<std::uint32_t>(-1);

  // Appends what make() builds unless equal(member) holds for a member with this hash.
  template <class Equal, class Make>
  void AddIfNew(std::size_t hash, const Equal& equal, const Make& make);
  template <class Ref>
  void AddShared(Ref&& policy);
  // AddDerived with the hashes of the subjects and of what the derivation takes from from.
  void AddDerivedHashed(const Policy& from, const Subject& src, std::size_t src_hash,
                        const Subject& dst, std::size_t dst_hash, std::size_t derivation_hash,
                        bool bidirectional);
  // The derivation, built in the blocks of the list; a known hash is kept with it.
  PolicyRef Derive(const Policy& from, const Subject& src, const Subject& dst, bool bidirectional,
                   std::size_t hash = 0);
  void Insert(std::size_t hash, std::size_t position);
  void Grow(std::size_t capacity);

  Policies list_;
  std::vector<Slot> slots_;
  // AddPairs' hashes of the subjects, kept for the next call.
  std::vector<std::optional<std::size_t>> src_hashes_;
  std::vector<std::optional<std::size_t>> dst_hashes_;
  std::size_t indexed_ = 0;
  PolicyBlocks blocks_;
};

}  // namespace cv::security
