// How a policy derives from another: the one construction every expansion and resolution uses,
// and the equality test of a policy against a derivation that has not been built yet, so the
// add-unique index can refuse a repeat before allocating it.
#pragma once

#include "pkg/security/policy.h"

namespace cv::security {

// The id, origin, mode, class, enabled flag in effect and window of from, the raw flags absent,
// and the given subjects and direction.
Policy Derivation(const Policy& from, const Subject& src, const Subject& dst, bool bidirectional);
// The same as a new shared policy.
PolicyRef DerivePolicy(const Policy& from, const Subject& src, const Subject& dst,
                       bool bidirectional);

// member.Equal(*DerivePolicy(from, src, dst, bidirectional)), without the derivation.
bool EqualsDerived(const Policy& member, const Policy& from, const Subject& src, const Subject& dst,
                   bool bidirectional);

}  // namespace cv::security
