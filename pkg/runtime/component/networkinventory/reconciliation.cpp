#include "pkg/runtime/component/networkinventory/reconciliation.h"

#include <algorithm>
#include <set>

#include "base/json.h"

namespace cv::component::networkinventory {
namespace {

base::Json AttachmentsJson(const std::optional<std::vector<ScanAttachment>>& list) {
  if (!list) return nullptr;
  base::Json out = base::Json::array();
  for (const ScanAttachment& a : *list) {
    base::Json excluded = nullptr;
    if (a.excluded) {
      excluded = base::Json::array();
      for (const base::Addr& addr : *a.excluded) excluded.push_back(addr.String());
    }
    out.push_back(base::Json{{"InterfaceName", a.interface_name},
                             {"InterfaceIndex", a.interface_index},
                             {"SourceAddress", a.source_address.String()},
                             {"Prefix", a.prefix.String()},
                             {"Excluded", std::move(excluded)}});
  }
  return out;
}

std::string RecordJson(const TargetRecord* record) {
  if (record == nullptr) return "";
  base::Json j = *record;
  return j.dump();
}

void ClearCycles(TargetRecord& record) {
  record.address_position.clear();
  record.endpoint_position.clear();
  record.address_cycle_scanned = 0;
  record.endpoint_cycle_scanned = 0;
  record.endpoint_signature.clear();
  record.host_coverage_complete = false;
  record.service_coverage_complete = false;
}

void StoreSignatures(TargetRecord& record, const ScanCandidate& candidate) {
  record.candidate_signature = ScanCandidateSignature(candidate);
  record.binding_signature = BindingSignature(candidate);
  record.port_signature = PortSignature(candidate);
  record.candidate_port_count = static_cast<std::int64_t>(candidate.ports.size());
}

// A summary whose state and coverage are both word: no times, no protocols, not stale.
inv::ScanSummary Summary(std::string word, std::string diagnostic) {
  inv::ScanSummary scan;
  scan.state = word;
  scan.coverage = std::move(word);
  scan.diagnostic = std::move(diagnostic);
  return scan;
}

TargetRecord* FindTarget(PersistedInventory& cache, const std::string& id) {
  if (!cache.targets) return nullptr;
  auto it = cache.targets->find(id);
  return it != cache.targets->end() && it->second ? &*it->second : nullptr;
}

}  // namespace

std::string DigestValue(const base::Json& value) { return DigestText(value.dump()); }

std::string BindingSignature(const ScanCandidate& c) {
  return DigestValue(base::Json{
      {"ScannerVersion", kScannerVersion},
      {"DestinationType", c.destination.type},
      {"NodeAddress", c.node_address.IsValid() ? c.node_address.String() : std::string()},
      {"Attachments", AttachmentsJson(c.attachments)},
      {"AllAttachments", AttachmentsJson(c.all_attachments)}});
}

std::string PortSignature(const ScanCandidate& c) {
  base::Json protocols = nullptr;
  if (c.unsupported_protocols) protocols = *c.unsupported_protocols;
  base::Json ports = base::Json::array();
  for (std::uint16_t port : c.ports) ports.push_back(port);
  return DigestValue(base::Json{{"Ports", std::move(ports)},
                                {"Partial", c.partial},
                                {"IPv6Partial", c.ipv6_partial},
                                {"UnsupportedProtocols", std::move(protocols)}});
}

std::string ScanCandidateSignature(const ScanCandidate& c) {
  return DigestValue(base::Json{{"Binding", BindingSignature(c)},
                                {"Ports", PortSignature(c)},
                                {"Disabled", c.disabled},
                                {"DisabledAttachments", c.disabled_attachments},
                                {"Unsupported", c.unsupported}});
}

std::string EndpointSetSignature(const std::vector<ScanEndpoint>& endpoints) {
  base::Json list = base::Json::array();
  for (const ScanEndpoint& e : endpoints) list.push_back(EndpointText(e));
  return DigestValue(list);
}

Reconciled ReconcileCandidateRecord(PersistedInventory& cache, const ScanCandidate& candidate,
                                    base::Time now) {
  Reconciled result{.signature = ScanCandidateSignature(candidate)};
  const std::string binding = BindingSignature(candidate);
  const std::string ports = PortSignature(candidate);
  const bool is_new = FindTarget(cache, candidate.target_id) == nullptr;
  if (!cache.targets) cache.targets.emplace();
  std::optional<TargetRecord>& slot = (*cache.targets)[candidate.target_id];
  if (!slot) slot.emplace();
  const std::string public_before = PublicDigest(&*slot);
  const std::string json_before = RecordJson(&*slot);

  TargetRecord& record = EnsureTarget(cache, candidate);
  const bool node = candidate.destination.type == "node";
  const bool binding_changed = record.binding_signature != binding;
  const bool ports_changed = record.port_signature != ports;
  result.changed = is_new || record.candidate_signature != result.signature;
  if (binding_changed) {
    if (node) {
      record.devices.clear();
    } else {
      PruneDevicesOutsideCandidate(&record, candidate);
    }
    ClearCycles(record);
    record.scan.last_host_scan_at.reset();
    record.scan.last_service_scan_at.reset();
    record.scan.last_full_coverage_at.reset();
  }
  if (ports_changed) {
    record.endpoint_signature.clear();
    record.endpoint_cycle_scanned = 0;
    record.service_coverage_complete = candidate.ports.empty();
    record.scan.last_service_scan_at.reset();
    record.scan.last_full_coverage_at.reset();
  }
  StoreSignatures(record, candidate);
  record.scan.unsupported_protocols =
      candidate.unsupported_protocols.value_or(std::vector<std::string>{});
  if (candidate.disabled) {
    if (!node) PruneDevicesOutsideCandidate(&record, candidate);
    ClearCycles(record);
    record.scan = Summary("disabled", "inventory_scan_disabled");
  } else if (result.changed) {
    record.scan.state = "pending";
    record.scan.diagnostic.clear();
  }
  if (!candidate.disabled && node && candidate.unsupported.empty()) {
    EnsureNodeDevice(&record, now, candidate);
  }
  if (!candidate.disabled) ApplyCoverageRule(record, candidate, now);
  if (PublicDigest(&record) != public_before) ++cache.generation;
  result.dirty = RecordJson(&record) != json_before;
  return result;
}

bool ReconcileUnsupportedRecord(PersistedInventory& cache, ScanCandidate candidate) {
  TargetRecord* cached = FindTarget(cache, candidate.target_id);
  if (cached != nullptr && cached->candidate_signature == ScanCandidateSignature(candidate)) {
    candidate.destination_name = cached->destination.name;
  }
  const std::string public_before = PublicDigest(cached);
  const std::string json_before = RecordJson(cached);
  TargetRecord& record = EnsureTarget(cache, candidate);
  record.devices.clear();
  ClearCycles(record);
  StoreSignatures(record, candidate);
  record.scan = Summary("unsupported", candidate.unsupported);
  if (PublicDigest(&record) != public_before) ++cache.generation;
  return RecordJson(&record) != json_before;
}

int RemoveTargets(PersistedInventory& cache, const std::vector<std::string>& ids) {
  if (!cache.targets) return 0;
  const std::set<std::string> keep(ids.begin(), ids.end());
  const int removed = static_cast<int>(std::erase_if(
      *cache.targets, [&](const auto& entry) { return !keep.contains(entry.first); }));
  cache.generation += static_cast<std::uint64_t>(removed);
  return removed;
}

void ApplyCoverageRule(TargetRecord& record, const ScanCandidate& candidate, base::Time now) {
  inv::ScanSummary& scan = record.scan;
  if (candidate.disabled_attachments && scan.diagnostic.empty()) {
    scan.diagnostic = "attachment_scan_disabled";
  }
  if (scan.state == "unsupported") {
    scan.coverage = "unsupported";
  } else if (!record.host_coverage_complete || !record.service_coverage_complete) {
    scan.coverage = "rotating";
  } else if (candidate.partial || scan.state == "degraded") {
    scan.coverage = "partial";
  } else {
    scan.coverage = "full";
    if (!scan.last_full_coverage_at) scan.last_full_coverage_at = now;
  }
}

void ReconcileEndpointCoverageForEndpoints(TargetRecord& record,
                                           const std::vector<ScanEndpoint>& endpoints,
                                           const ScanCandidate& candidate) {
  const std::string signature = EndpointSetSignature(endpoints);
  if (signature == record.endpoint_signature) return;
  record.endpoint_signature = signature;
  record.endpoint_cycle_scanned = 0;
  record.service_coverage_complete = candidate.ports.empty() || endpoints.empty();
}

void ReconcileEndpointCoverage(TargetRecord& record, const ScanCandidate& candidate) {
  ReconcileEndpointCoverageForEndpoints(record, ServiceEndpoints(record, candidate), candidate);
}

}  // namespace cv::component::networkinventory
