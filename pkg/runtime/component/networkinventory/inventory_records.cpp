#include "pkg/runtime/component/networkinventory/inventory_records.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "pkg/runtime/component/networkinventory/queries.h"

namespace cv::component::networkinventory {
namespace {

std::array<std::uint8_t, 32> Sha256(std::string_view data) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

std::uint32_t ToU32(const base::Addr& addr) {
  const std::array<std::uint8_t, 4> b = addr.As4();
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

base::Addr FromU32(std::uint32_t v) {
  return base::AddrFrom4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

std::uint64_t PrefixSize(const base::Prefix& prefix) {
  return std::uint64_t{1} << (32 - prefix.Bits());
}

bool UnicastIPv4(const base::Addr& a) {
  const std::uint32_t v = ToU32(a);
  if (v == 0 || v == 0xffffffffu) return false;
  if ((v >> 24) == 127) return false;
  if ((v >> 28) == 0xe) return false;
  if ((v >> 16) == 0xa9fe) return false;
  return true;
}

// Six bytes from "aa:bb:cc:dd:ee:ff", "aa-bb-...", or "aabb.ccdd.eeff".
std::optional<std::array<std::uint8_t, 6>> ParseMAC(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<std::uint8_t, 6> out{};
  if (text.size() == 17 && (text[2] == ':' || text[2] == '-')) {
    const char sep = text[2];
    for (int i = 0; i < 6; ++i) {
      const int hi = hex(text[i * 3]);
      const int lo = hex(text[i * 3 + 1]);
      if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != sep)) return std::nullopt;
      out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
  }
  if (text.size() == 14 && text[4] == '.' && text[9] == '.') {
    int k = 0;
    for (int g = 0; g < 3; ++g) {
      for (int i = 0; i < 4; i += 2) {
        const int hi = hex(text[g * 5 + i]);
        const int lo = hex(text[g * 5 + i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[k++] = static_cast<std::uint8_t>(hi * 16 + lo);
      }
    }
    return out;
  }
  return std::nullopt;
}

bool SameMAC(std::string_view a, std::string_view b) {
  return base::ToLower(a) == base::ToLower(b);
}

}  // namespace

std::string DigestText(std::string_view text) {
  const std::array<std::uint8_t, 32> digest = Sha256(text);
  return base::HexLower(std::span<const std::uint8_t>(digest.data(), 16));
}

std::string DeviceID(std::string_view target_id, std::string_view address) {
  std::string data(target_id);
  data.push_back('\0');
  data.append(address);
  return "device_" + DigestText(data);
}

std::string ServiceKey(std::string_view protocol, int port) {
  return fmt::format("{}:{}", base::ToLower(protocol), port);
}

std::string PublicDigest(const TargetRecord* record) {
  std::optional<base::Json> view = ExportTargetRecord(record);
  return view ? view->dump() : std::string();
}

std::string ScanAddressKey(const ScanAddress& address) {
  return AttachmentKey(address.attachment) + "|" + address.address.String();
}

TargetRecord& EnsureTarget(PersistedInventory& cache, const ScanCandidate& candidate) {
  if (!cache.targets) cache.targets.emplace();
  std::optional<TargetRecord>& slot = (*cache.targets)[candidate.target_id];
  if (!slot) slot.emplace();
  TargetRecord& record = *slot;
  record.target_id = candidate.target_id;
  std::vector<std::string> prefixes;
  if (candidate.destination.type == "node" && candidate.node_address.IsValid()) {
    prefixes.push_back(base::PrefixFrom(candidate.node_address, 32).String());
  } else {
    const std::vector<ScanAttachment>& all =
        candidate.all_attachments ? *candidate.all_attachments : candidate.Attachments();
    std::set<std::string> texts;
    for (const ScanAttachment& a : all) texts.insert(a.prefix.String());
    prefixes.assign(texts.begin(), texts.end());
  }
  record.destination = TargetDestination{.type = candidate.destination.type,
                                         .id = candidate.destination.id,
                                         .name = candidate.destination_name,
                                         .prefixes = std::move(prefixes)};
  return record;
}

void PruneDevicesOutsideCandidate(TargetRecord* record, const ScanCandidate& candidate) {
  if (record == nullptr || candidate.destination.type == "node") return;
  std::set<std::string> allowed;
  for (const ScanAttachment& a : candidate.Attachments()) allowed.insert(AttachmentKey(a));
  std::erase_if(record->devices, [&](const auto& entry) {
    return !entry.second || !allowed.contains(entry.second->attachment_key);
  });
}

void EnsureNodeDevice(TargetRecord* record, base::Time now, const ScanCandidate& candidate) {
  if (record == nullptr || !candidate.node_address.IsValid()) return;
  const std::string address = candidate.node_address.String();
  const std::string id = DeviceID(record->target_id, address);
  auto it = record->devices.find(id);
  if (it != record->devices.end() && it->second) {
    it->second->online = true;
    it->second->superseded_at.reset();
  } else {
    DeviceRecord device;
    device.id = id;
    device.address = address;
    device.online = true;
    device.first_seen_at = device.last_seen_at = device.last_probed_at = now;
    record->devices.clear();
    record->devices[id] = std::move(device);
  }
  record->host_coverage_complete = true;
  record->address_cycle_scanned = 1;
  if (!record->scan.last_host_scan_at) record->scan.last_host_scan_at = now;
}

bool ValidObservation(const base::Prefix& prefix, const platdiscovery::Neighbor& entry) {
  const base::Addr& a = entry.address;
  if (!a.Is4() || !prefix.Contains(a) || a.IsMulticast() || a.IsUnspecified()) return false;
  std::optional<std::array<std::uint8_t, 6>> mac = ParseMAC(entry.mac);
  if (!mac || ((*mac)[0] & 1) != 0) return false;
  return std::any_of(mac->begin(), mac->end(), [](std::uint8_t b) { return b != 0; });
}

void ObserveNeighbor(TargetRecord& record, const platdiscovery::Neighbor& entry, bool touched,
                     const ScanAttachment& attachment, const std::vector<std::string>& names,
                     base::Time now) {
  const std::string address = entry.address.String();
  const std::string mac = base::ToLower(entry.mac);
  const std::string id = DeviceID(record.target_id, address);
  auto it = record.devices.find(id);
  const bool exists = it != record.devices.end() && it->second;
  if (!touched) {
    if (exists && it->second->mac.empty()) {
      it->second->mac = mac;
      it->second->attachment_key = AttachmentKey(attachment);
    }
    return;
  }
  if (exists && !it->second->mac.empty() && !mac.empty() && !SameMAC(it->second->mac, mac)) {
    DeviceRecord fresh;
    fresh.id = id;
    fresh.address = it->second->address;
    fresh.first_seen_at = now;
    *it->second = std::move(fresh);
  } else if (!exists) {
    DeviceRecord fresh;
    fresh.id = id;
    fresh.address = address;
    fresh.first_seen_at = now;
    record.devices[id] = std::move(fresh);
    it = record.devices.find(id);
  }
  DeviceRecord& device = *it->second;
  device.mac = mac;
  device.attachment_key = AttachmentKey(attachment);
  device.online = true;
  device.last_seen_at = device.last_probed_at = now;
  device.hostnames = MergeStrings(device.hostnames, ValidHostnames(names));
  if (device.hostnames.size() > kMaxHostnames) device.hostnames.resize(kMaxHostnames);
  device.superseded_at.reset();
}

bool MarkDeviceMissed(DeviceRecord& device, base::Time now) {
  if (!device.online) {
    device.last_probed_at = now;
    return false;
  }
  const bool missed_before = device.last_probed_at > device.last_seen_at;
  device.last_probed_at = now;
  if (missed_before && !(now < device.last_seen_at.Add(kOfflineAfter))) {
    device.online = false;
    return true;
  }
  return false;
}

void ReconcileSuperseded(TargetRecord& record, base::Time now) {
  for (auto& [id, slot] : record.devices) {
    if (!slot) continue;
    DeviceRecord& old = *slot;
    if (old.online || old.superseded_at || old.mac.empty() || old.attachment_key.empty()) continue;
    for (const auto& [other_id, other] : record.devices) {
      if (!other || other_id == id || !other->online || other->superseded_at) continue;
      if (other->attachment_key == old.attachment_key && SameMAC(other->mac, old.mac) &&
          other->last_seen_at > old.last_seen_at) {
        old.superseded_at = now;
        break;
      }
    }
  }
}

void PruneAged(TargetRecord& record, base::Time now) {
  const base::Time cutoff = now.Add(-kAgeOut);
  for (auto it = record.devices.begin(); it != record.devices.end();) {
    if (!it->second) {
      ++it;
      continue;
    }
    DeviceRecord& device = *it->second;
    std::erase_if(device.services, [&](const auto& service) {
      return service.second && service.second->state != "open" &&
             service.second->last_seen_at < cutoff;
    });
    it = !device.online && device.last_seen_at < cutoff ? record.devices.erase(it) : std::next(it);
  }
}

bool IsUnicastIPv4Prefix(const base::Prefix& prefix) {
  if (!prefix.IsValid() || !prefix.Addr().Is4()) return false;
  const base::Prefix masked = prefix.Masked();
  const std::uint32_t first = ToU32(masked.Addr());
  const std::uint32_t last = static_cast<std::uint32_t>(first + PrefixSize(masked) - 1);
  return UnicastIPv4(FromU32(first)) && UnicastIPv4(FromU32(last));
}

std::uint64_t UsableAddressCount(const base::Prefix& prefix) {
  if (!IsUnicastIPv4Prefix(prefix)) return 0;
  const std::uint64_t size = PrefixSize(prefix);
  return prefix.Bits() < 31 ? size - 2 : size;
}

std::optional<std::uint64_t> UsableAddressOrdinal(const base::Prefix& prefix,
                                                  const base::Addr& address) {
  if (!prefix.IsValid() || !prefix.Addr().Is4() || !address.Is4()) return std::nullopt;
  const base::Prefix masked = prefix.Masked();
  if (!masked.Contains(address)) return std::nullopt;
  const std::uint64_t d = ToU32(address) - ToU32(masked.Addr());
  if (masked.Bits() >= 31) return d;
  if (d == 0 || d == PrefixSize(masked) - 1) return std::nullopt;
  return d - 1;
}

base::Addr UsableAddressAt(const base::Prefix& prefix, std::uint64_t index) {
  const base::Prefix masked = prefix.Masked();
  const std::uint64_t offset = index + (masked.Bits() < 31 ? 1 : 0);
  return FromU32(static_cast<std::uint32_t>(ToU32(masked.Addr()) + offset));
}

std::vector<std::uint64_t> ExcludedAddressOrdinals(const ScanAttachment& attachment) {
  std::set<std::uint64_t> ordinals;
  auto add = [&](const base::Addr& a) {
    if (std::optional<std::uint64_t> o = UsableAddressOrdinal(attachment.prefix, a)) {
      ordinals.insert(*o);
    }
  };
  if (attachment.excluded) {
    for (const base::Addr& a : *attachment.excluded) add(a);
  }
  add(attachment.source_address);
  return {ordinals.begin(), ordinals.end()};
}

std::uint64_t UsableAttachmentAddressCount(const ScanAttachment& attachment) {
  const std::uint64_t count = UsableAddressCount(attachment.prefix);
  const std::uint64_t excluded = ExcludedAddressOrdinals(attachment).size();
  return count > excluded ? count - excluded : 0;
}

base::Addr UsableAttachmentAddressAt(const ScanAttachment& attachment, std::uint64_t index) {
  for (std::uint64_t ordinal : ExcludedAddressOrdinals(attachment)) {
    if (ordinal <= index) ++index;
  }
  return UsableAddressAt(attachment.prefix, index);
}

std::pair<std::vector<ScanAddress>, std::uint64_t> AddressWindow(
    const std::vector<ScanAttachment>& attachments, std::uint64_t start, int limit) {
  std::vector<std::uint64_t> counts;
  std::uint64_t total = 0;
  for (const ScanAttachment& a : attachments) {
    counts.push_back(UsableAttachmentAddressCount(a));
    total += counts.back();
  }
  std::vector<ScanAddress> window;
  if (total == 0 || limit <= 0) return {window, total};
  const std::uint64_t size = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(limit));
  window.reserve(size);
  for (std::uint64_t k = 0; k < size; ++k) {
    std::uint64_t index = (start + k) % total;
    std::size_t i = 0;
    while (index >= counts[i]) index -= counts[i++];
    window.push_back({attachments[i], UsableAttachmentAddressAt(attachments[i], index)});
  }
  return {window, total};
}

std::pair<std::vector<ScanAddress>, std::uint64_t> AddressWindowAfter(
    const std::vector<ScanAttachment>& attachments, std::string_view position, int limit) {
  std::uint64_t start = 0;
  std::uint64_t total = 0;
  for (const ScanAttachment& a : attachments) total += UsableAttachmentAddressCount(a);
  if (!position.empty()) {
    std::uint64_t before = 0;
    for (const ScanAttachment& a : attachments) {
      const std::string key = AttachmentKey(a) + "|";
      if (!position.starts_with(key)) {
        before += UsableAttachmentAddressCount(a);
        continue;
      }
      base::Result<base::Addr> address = base::ParseAddr(position.substr(key.size()));
      if (!address.ok()) break;
      std::optional<std::uint64_t> ordinal = UsableAddressOrdinal(a.prefix, *address);
      if (!ordinal) break;
      const std::vector<std::uint64_t> excluded = ExcludedAddressOrdinals(a);
      if (std::binary_search(excluded.begin(), excluded.end(), *ordinal)) break;
      const std::uint64_t below = static_cast<std::uint64_t>(
          std::lower_bound(excluded.begin(), excluded.end(), *ordinal) - excluded.begin());
      const std::uint64_t index = *ordinal - below;
      if (index >= UsableAttachmentAddressCount(a)) break;
      start = before + index + 1;
      if (start == total) start = 0;
      break;
    }
  }
  return AddressWindow(attachments, start, limit);
}

std::vector<ScanEndpoint> ServiceEndpoints(const TargetRecord& record,
                                           const ScanCandidate& candidate) {
  const std::set<std::uint16_t> allowed(candidate.ports.begin(), candidate.ports.end());
  const bool node = candidate.destination.type == "node";
  std::vector<ScanEndpoint> out;
  for (const auto& [id, slot] : record.devices) {
    if (!slot || slot->superseded_at) continue;
    base::Result<base::Addr> address = base::ParseAddr(slot->address);
    if (!address.ok()) continue;
    ScanAttachment attachment;
    if (node) {
      if (!candidate.node_address.IsValid() || candidate.node_address != *address) continue;
    } else {
      const std::vector<ScanAttachment>& scanned = candidate.Attachments();
      auto it = std::find_if(scanned.begin(), scanned.end(),
                             [&](const ScanAttachment& a) { return a.prefix.Contains(*address); });
      if (it == scanned.end()) continue;
      attachment = *it;
    }
    std::set<std::uint16_t> ports;
    if (slot->online) {
      ports = allowed;
    } else {
      for (const auto& [key, service] : slot->services) {
        if (service && base::ToLower(service->protocol) == "tcp" &&
            allowed.contains(service->port)) {
          ports.insert(service->port);
        }
      }
    }
    for (std::uint16_t port : ports) out.push_back({attachment, *address, port});
  }
  std::sort(out.begin(), out.end(), [](const ScanEndpoint& a, const ScanEndpoint& b) {
    if (a.address != b.address) return a.address < b.address;
    return a.port < b.port;
  });
  return out;
}

std::vector<ScanEndpoint> RotateEndpointsAfter(const std::vector<ScanEndpoint>& endpoints,
                                               std::string_view position, int limit) {
  std::size_t start = 0;
  base::Result<base::AddrPort> after = base::ParseAddrPort(position);
  if (after.ok()) {
    auto it = std::find_if(endpoints.begin(), endpoints.end(), [&](const ScanEndpoint& e) {
      return e.address > after->Addr() || (e.address == after->Addr() && e.port > after->Port());
    });
    if (it != endpoints.end()) start = static_cast<std::size_t>(it - endpoints.begin());
  }
  const std::size_t size = std::min(endpoints.size(), static_cast<std::size_t>(std::max(limit, 0)));
  std::vector<ScanEndpoint> window;
  window.reserve(size);
  for (std::size_t k = 0; k < size; ++k)
    window.push_back(endpoints[(start + k) % endpoints.size()]);
  return window;
}

std::string EndpointText(const ScanEndpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address.String(), endpoint.port);
}

std::vector<std::string> ValidHostnames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (std::string name : names) {
    if (name.ends_with('.')) name.pop_back();
    if (name.empty() || name.size() > 253) continue;
    bool valid = true;
    std::size_t label = 0;
    for (char c : name) {
      if (c == '.') {
        valid = valid && label > 0;
        label = 0;
      } else {
        valid = valid && c > ' ' && c < 0x7f && ++label <= 63;
      }
    }
    if (valid && label > 0) out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> MergeStrings(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b) {
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  return {all.begin(), all.end()};
}

HostnameMap MergeHostnameMaps(const HostnameMap& a, const HostnameMap& b) {
  HostnameMap out;
  for (const auto& [address, names] : a) out[address] = MergeStrings(out[address], names);
  for (const auto& [address, names] : b) out[address] = MergeStrings(out[address], names);
  return out;
}

}  // namespace cv::component::networkinventory
