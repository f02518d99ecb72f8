// Policy: allows traffic from a source subject to a destination subject, optionally both ways,
// within an optional validity window. Immutable once imported (bar the canonical service order
// that SortForManifest puts in place before the manifest is published); expansions build new
// policies that share the subjects' entities and services, and the texts and window bounds.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/msg/request_security.h"
#include "pkg/security/canonical_time.h"
#include "pkg/security/shared_text.h"
#include "pkg/security/subject.h"

namespace cv::security {

class Manifest;
class Policies;
struct Policy;

using PolicyRef = std::shared_ptr<Policy>;

// A source network mode: "reachable" by default; "private" is acted on by the connectivity
// compiler and the firewall. Any other text is kept and compared unchanged.
using PolicySourceNetworkMode = SharedText;
inline constexpr std::string_view kPolicySourceNetworkModeReachable = "reachable";
inline constexpr std::string_view kPolicySourceNetworkModePrivate = "private";

// A connectivity class: "permanent" or "selectable".
using PolicyConnectivityClass = SharedText;
inline constexpr std::string_view kPolicyConnectivityClassPermanent = "permanent";
inline constexpr std::string_view kPolicyConnectivityClassSelectable = "selectable";

// A bound of a validity window, shared by the policies derived from each other; null when absent.
using PolicyDate = std::shared_ptr<const CanonicalTime>;

// The hash under which the add-unique index files a policy it built. Copies and assignments start
// without one, so a copy whose fields then change never carries a stale hash; the index sets it
// before the policy is shared, and the fields it covers never change after that.
class IndexedHash {
 public:
  IndexedHash() = default;
  IndexedHash(const IndexedHash& /*other*/) noexcept {}
  IndexedHash& operator=(const IndexedHash& /*other*/) noexcept {
    value_ = 0;
    return *this;
  }
  ~IndexedHash() = default;

  // 0 when not known.
  std::size_t Get() const { return value_; }
  void Set(std::size_t value) { value_ = value; }

 private:
  std::size_t value_ = 0;
};

// The class as it is exported, hashed, compared and sorted: anything but the two words reads as
// "permanent".
std::string_view NormalizedConnectivityClass(std::string_view connectivity_class);

struct Policy {
  SharedText id;
  SharedText origin;
  Subject src;
  Subject dst;
  PolicySourceNetworkMode source_network_mode{kPolicySourceNetworkModeReachable};
  PolicyConnectivityClass connectivity_class{kPolicyConnectivityClassPermanent};
  std::optional<bool> is_bidirectional_opt;  // as received
  bool is_bidirectional = false;             // in effect
  std::optional<bool> is_enabled_opt;        // as received
  bool is_enabled = true;                    // in effect
  PolicyDate valid_from_date;                // inclusive
  PolicyDate valid_until_date;               // exclusive
  IndexedHash indexed_hash;

  // The request form; re-importing it gives an equal policy with the same canonical object.
  msg::ManifestPolicy Export() const;
  base::Json SecurityObject() const;
  // "%s -> %s%s": source, destination and " (bidirectional, disabled, from %s, until %s)" with
  // the flags that apply.
  std::string String() const;
  // Equal subjects, origin, mode, normalised class, flags in effect and windows; ids and the
  // raw flags are not compared.
  bool Equal(const Policy& other) const;
  // Whether activity depends on time: enabled, and a window with one bound or a non-empty one.
  bool HasTimeDependentActivity() const;
  // Whether everything this policy allows is also allowed by other, ignoring ids, enabled flags
  // and windows.
  bool IsCoveredBy(const Policy& other) const;

  // Derived copies: the id, origin, mode, class, enabled flag in effect and window of this
  // policy, the raw flags absent, and the subjects and direction as named.
  PolicyRef CloneWithSubjects(const Subject& src, const Subject& dst) const;
  // Both subjects with a present, empty service list.
  PolicyRef RemoveServices() const;
  PolicyRef MakeBidirectional() const;
  PolicyRef MakeUnidirectional() const;
  PolicyRef SwapSrcAndDst() const;

  // The one-way copy and, for a bidirectional policy, the reversed one-way copy.
  Policies ExpandDirection() const;
  // One copy per pair of a source service and a destination service (a side without services
  // taken whole), source-major.
  Policies ExpandServices() const;
  // The subjects expanded over the given entities (Subject::ExpandWithEntities), one copy per
  // pair, source-major; an empty side yields nothing.
  Policies ExpandWithEntities(const Entities& src, const Entities& dst) const;
  Policies ExpandWithSrcEntities(const Entities& src) const;
  Policies ExpandWithDstEntities(const Entities& dst) const;
};

// Whether a policy in request form is active at `at`, and when that changes next: disabled, or
// an empty or inverted window, is never active; the window includes its start and excludes its
// end.
struct PolicyActivity {
  bool active = false;
  std::optional<base::Time> next_change;
};
PolicyActivity PolicyActivityAt(const msg::ManifestPolicy& policy, bool enabled, base::Time at);

// One imported policy with its activity at the evaluation time; next_change is the zero time
// when none lies ahead.
struct ImportedPolicy {
  bool active = false;
  base::Time next_change;
  PolicyRef policy;
};

// Builds the policy of a request against the manifest's indexes, with the defaults applied:
// enabled, one-way, "reachable", "permanent", origin "manual". Fails with "missing id" or a
// subject's error.
base::Result<ImportedPolicy> ImportPolicyFromRequest(const msg::ManifestPolicy& request,
                                                     const Manifest& manifest, base::Time at);

}  // namespace cv::security
