// Seals: an ordered list of shared seals.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/msg/request_security.h"
#include "pkg/security/list.h"
#include "pkg/security/seal.h"

namespace cv::security {

using SealRef = std::shared_ptr<const Seal>;

class Seals : public List<Seals, SealRef> {
 public:
  using List::List;

  static bool Same(const SealRef& a, const SealRef& b) { return a && a->Equal(b.get()); }

  // Whether other is present, of the same length and equal seal by seal.
  bool Equal(const Seals* other) const;
  // nullopt when empty (the wire key is then left out), else the wire seals in order.
  std::optional<std::vector<msg::Seal>> Export() const;
  // The first seal with that version, or nullptr.
  SealRef GetVersion(std::int64_t version) const;
  // Copies without signatures, in order.
  Seals WithoutSignature() const;
};

// The request's seals in order; none for an absent list.
Seals SealsFromRequest(const std::optional<std::vector<msg::Seal>>& request);

}  // namespace cv::security
