#include "pkg/runtime/component/networkinventory/cache.h"

#include "base/json_fields.h"
#include "base/netip.h"
#include "pkg/runtime/component/networkinventory/inventory_records.h"

namespace cv::component::networkinventory {
namespace {

using base::RecordOf;

template <class V>
void Fields(V& v, RecordOf<TargetDestination> auto& r) {
  v.Field("type", r.type);
  v.Field("id", r.id);
  v.OmitEmpty("name", r.name);
  v.Optional("prefixes", r.prefixes);
}

template <class V>
void Fields(V& v, RecordOf<DeviceRecord> auto& r) {
  v.Field("id", r.id);
  v.Field("address", r.address);
  v.Field("attachmentKey", r.attachment_key);
  v.OmitEmpty("mac", r.mac);
  v.OmitEmpty("hostnames", r.hostnames);
  v.Field("online", r.online);
  v.Field("firstSeenAt", r.first_seen_at);
  v.Field("lastSeenAt", r.last_seen_at);
  v.Field("lastProbedAt", r.last_probed_at);
  v.Field("services", r.services);
  v.Optional("supersededAt", r.superseded_at);
}

template <class V>
void Fields(V& v, RecordOf<TargetRecord> auto& r) {
  v.Field("targetId", r.target_id);
  v.Field("destination", r.destination);
  v.Field("scan", r.scan);
  v.OmitEmpty("candidateSignature", r.candidate_signature);
  v.OmitEmpty("bindingSignature", r.binding_signature);
  v.OmitEmpty("portSignature", r.port_signature);
  v.OmitEmpty("candidatePortCount", r.candidate_port_count);
  v.OmitEmpty("addressPosition", r.address_position);
  v.OmitEmpty("endpointPosition", r.endpoint_position);
  v.OmitEmpty("addressCycleScanned", r.address_cycle_scanned);
  v.OmitEmpty("endpointCycleScanned", r.endpoint_cycle_scanned);
  v.OmitEmpty("endpointSignature", r.endpoint_signature);
  v.OmitEmpty("hostCoverageComplete", r.host_coverage_complete);
  v.OmitEmpty("serviceCoverageComplete", r.service_coverage_complete);
  v.Field("devices", r.devices);
}

template <class V>
void Fields(V& v, RecordOf<PersistedInventory> auto& r) {
  v.Field("schemaVersion", r.schema_version);
  v.Field("generation", r.generation);
  v.Optional("targets", r.targets);
}

// The text is a plain IPv4 address or masked prefix exactly as it prints.
bool CanonicalAddress(const std::string& text, base::Addr* out) {
  base::Result<base::Addr> addr = base::ParseAddr(text);
  if (!addr.ok() || !addr->Is4() || addr->String() != text) return false;
  *out = *addr;
  return true;
}

bool ValidPrefixes(const std::vector<std::string>& texts, std::vector<base::Prefix>* out) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    base::Result<base::Prefix> prefix = base::ParsePrefix(texts[i]);
    if (!prefix.ok() || !prefix->Addr().Is4() || prefix->Masked().String() != texts[i]) {
      return false;
    }
    if (i > 0 && !(texts[i - 1] < texts[i])) return false;
    out->push_back(*prefix);
  }
  return true;
}

bool ValidServices(const DeviceRecord& device) {
  for (const auto& [key, service] : device.services) {
    if (!service || service->protocol != "tcp" || service->port == 0 ||
        key != ServiceKey("tcp", service->port)) {
      return false;
    }
  }
  return true;
}

bool ValidTarget(const std::string& key, const TargetRecord& target) {
  if (key.empty() || key != target.target_id) return false;
  const TargetDestination& dst = target.destination;
  const bool node = dst.type == "node";
  if ((!node && dst.type != "net") || dst.id.empty() || !dst.prefixes) return false;
  std::vector<base::Prefix> prefixes;
  if (!ValidPrefixes(*dst.prefixes, &prefixes)) return false;
  if (node && target.devices.size() > 1) return false;
  for (const auto& [id, slot] : target.devices) {
    if (!slot) return false;
    const DeviceRecord& device = *slot;
    base::Addr address;
    if (!CanonicalAddress(device.address, &address) || id != device.id ||
        device.id != DeviceID(target.target_id, device.address)) {
      return false;
    }
    bool inside = false;
    for (const base::Prefix& prefix : prefixes) inside = inside || prefix.Contains(address);
    if (!inside) return false;
    if (node) {
      if (!device.attachment_key.empty() ||
          *dst.prefixes != std::vector<std::string>{device.address + "/32"}) {
        return false;
      }
    } else if (device.attachment_key.empty()) {
      return false;
    }
    if (!ValidServices(device)) return false;
  }
  return true;
}

}  // namespace

CV_DEFINE_JSON(TargetDestination)
CV_DEFINE_JSON(DeviceRecord)
CV_DEFINE_JSON(TargetRecord)
CV_DEFINE_JSON(PersistedInventory)

PersistedInventory EmptyInventory() {
  return PersistedInventory{
      .schema_version = kSchemaVersion, .generation = 0, .targets = TargetMap{}};
}

bool ValidInventory(const PersistedInventory& cache) {
  if (cache.schema_version != kSchemaVersion || !cache.targets) return false;
  for (const auto& [key, slot] : *cache.targets) {
    if (!slot || !ValidTarget(key, *slot)) return false;
  }
  return true;
}

InventoryCounts CountInventory(const PersistedInventory& cache) {
  InventoryCounts counts;
  if (!cache.targets) return counts;
  for (const auto& [key, target] : *cache.targets) {
    if (!target) continue;
    ++counts.targets;
    for (const auto& [id, device] : target->devices) {
      if (!device) continue;
      ++counts.devices;
      counts.services += device->services.size();
    }
  }
  return counts;
}

}  // namespace cv::component::networkinventory
