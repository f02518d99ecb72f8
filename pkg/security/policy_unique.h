// The add-unique step of the policy operations as a hash index. Policy::Equal is kept exactly:
// the hash covers only what Equal requires to be identical (entities, service counts, a lone
// service, origin, mode, normalised class, flags, window instants), and candidates in one bucket
// are still compared with Equal. Subject equality is one-sided for lists of two or more
// services ([A, A] equals [A, B]), so only their count is hashed.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "pkg/security/policies.h"

namespace cv::security {

class UniquePolicies {
 public:
  // Starts from list as it is: its members are indexed, repeats among them kept.
  explicit UniquePolicies(Policies list = {});

  // Appends the policy unless an Equal one is already in the list.
  void Add(const PolicyRef& policy);
  void AddAll(const Policies& policies);
  void Reserve(std::size_t n);
  Policies Take() { return std::move(list_); }

 private:
  // Open addressing with linear probing: one flat table, no allocation per policy.
  struct Slot {
    std::size_t hash = 0;
    std::size_t position = kEmpty;  // in list_
  };
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);

  void Insert(std::size_t hash, std::size_t position);
  void Grow(std::size_t capacity);

  Policies list_;
  std::vector<Slot> slots_;
  std::size_t indexed_ = 0;
};

}  // namespace cv::security
