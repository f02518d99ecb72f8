// The connection tracker's fixed errors and its conflict error. Callers branch with base::Is on
// the three values; a ConflictError wraps ErrTransactionConflict and tells what conflicted.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace cv::platct {

// "unsupported connection-tracking protocol": the packet has no trackable tuple.
extern const base::Error ErrUnsupportedTrackingProtocol;
// "invalid connection-tracking state": the packet does not fit its flow, an ICMP error quotes no
// tracked flow, or a commit's mapping is wrong.
extern const base::Error ErrInvalidTrackingState;
// "connection-tracking transaction conflict": begin again.
extern const base::Error ErrTransactionConflict;

enum ConflictKind : std::uint8_t {
  // The flow is closing, was removed, replaced or changed since the transaction began, or the
  // transaction is no longer open.
  ConflictFlowChanged = 1,
  // A tuple of a new flow is already held.
  ConflictOriginalTupleInUse = 2,
  ConflictWireTupleInUse = 3,
};

// "connection-tracking transaction conflict: kind=<n>".
struct ConflictError final : base::ErrorPayload {
  explicit ConflictError(ConflictKind kind) : kind(kind) {}

  std::string Message() const override;
  std::span<const base::Error> Causes() const override { return {&ErrTransactionConflict, 1}; }

  ConflictKind kind;
};

// The conflict error of that kind (shared values: conflicts are frequent under contention).
const base::Error& ConflictErrorOf(ConflictKind kind);

}  // namespace cv::platct
