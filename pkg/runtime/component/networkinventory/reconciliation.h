// Scan reconciliation: keeps each target's record in step with its scan candidate (created,
// reset, disabled or unsupported), the signatures that tell a changed candidate, and the
// coverage rule that host discovery and service probing apply after every window. The cache or
// record each is given is the component's, reached under its lock held for writing.
#pragma once

#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"
#include "pkg/runtime/component/networkinventory/cache.h"
#include "pkg/runtime/component/networkinventory/candidates.h"
#include "pkg/runtime/component/networkinventory/inventory_records.h"

namespace cv::component::networkinventory {

inline constexpr int kScannerVersion = 4;

// 32 lower-case hex digits of the SHA-256 of value's JSON.
std::string DigestValue(const base::Json& value);
std::string BindingSignature(const ScanCandidate& candidate);
std::string PortSignature(const ScanCandidate& candidate);
std::string ScanCandidateSignature(const ScanCandidate& candidate);
std::string EndpointSetSignature(const std::vector<ScanEndpoint>& endpoints);

struct Reconciled {
  std::string signature;  // the candidate signature
  bool changed = false;   // a new record or another candidate signature
  bool dirty = false;     // the record's JSON changed: a write is due
};

Reconciled ReconcileCandidateRecord(PersistedInventory& cache, const ScanCandidate& candidate,
                                    base::Time now);
// Records the target as unsupported; true when the record's JSON changed.
bool ReconcileUnsupportedRecord(PersistedInventory& cache, ScanCandidate candidate);
// Deletes the targets not among ids, raising the generation for each; the number deleted.
int RemoveTargets(PersistedInventory& cache, const std::vector<std::string>& ids);

void ApplyCoverageRule(TargetRecord& record, const ScanCandidate& candidate, base::Time now);
void ReconcileEndpointCoverageForEndpoints(TargetRecord& record,
                                           const std::vector<ScanEndpoint>& endpoints,
                                           const ScanCandidate& candidate);
void ReconcileEndpointCoverage(TargetRecord& record, const ScanCandidate& candidate);

}  // namespace cv::component::networkinventory
