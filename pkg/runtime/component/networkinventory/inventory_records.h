// The upkeep of the inventory's records: device ids and keys, the public digest of a target,
// records that follow their candidate, neighbour observations, misses, superseded and aged
// devices, and the address and endpoint windows through which host discovery and service
// probing walk a target in bounded slices. The functions that change a record or the cache are
// handed the component's cache, which its callers reach under the component's lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "base/time.h"
#include "pkg/platform/platdiscovery/scanner.h"
#include "pkg/runtime/component/networkinventory/cache.h"
#include "pkg/runtime/component/networkinventory/candidates.h"

namespace cv::component::networkinventory {

inline constexpr base::Duration kAgeOut = std::chrono::hours(168);
inline constexpr base::Duration kOfflineAfter = std::chrono::minutes(10);
inline constexpr int kAddressWindowLimit = 8192;
inline constexpr int kEndpointWindowLimit = 16384;

struct ScanAddress {
  ScanAttachment attachment;
  base::Addr address;
};

struct ScanEndpoint {
  ScanAttachment attachment;  // empty for a "node" target
  base::Addr address;
  std::uint16_t port = 0;
};

using HostnameMap = std::map<std::string, std::vector<std::string>>;

// "device_" and the first 16 bytes of SHA-256(target id, 0, address) in lower-case hex.
std::string DeviceID(std::string_view target_id, std::string_view address);
// "tcp:22".
std::string ServiceKey(std::string_view protocol, int port);
// 32 lower-case hex digits of the SHA-256 of text.
std::string DigestText(std::string_view text);
// The compact JSON of the record's public view; empty for none.
std::string PublicDigest(const TargetRecord* record);
std::string ScanAddressKey(const ScanAddress& address);

TargetRecord& EnsureTarget(PersistedInventory& cache, const ScanCandidate& candidate);
void PruneDevicesOutsideCandidate(TargetRecord* record, const ScanCandidate& candidate);
void EnsureNodeDevice(TargetRecord* record, base::Time now, const ScanCandidate& candidate);

bool ValidObservation(const base::Prefix& prefix, const platdiscovery::Neighbor& entry);
void ObserveNeighbor(TargetRecord& record, const platdiscovery::Neighbor& entry, bool touched,
                     const ScanAttachment& attachment, const std::vector<std::string>& names,
                     base::Time now);
// True when the device went offline.
bool MarkDeviceMissed(DeviceRecord& device, base::Time now);
void ReconcileSuperseded(TargetRecord& record, base::Time now);
void PruneAged(TargetRecord& record, base::Time now);

bool IsUnicastIPv4Prefix(const base::Prefix& prefix);
std::uint64_t UsableAddressCount(const base::Prefix& prefix);
std::optional<std::uint64_t> UsableAddressOrdinal(const base::Prefix& prefix,
                                                  const base::Addr& address);
base::Addr UsableAddressAt(const base::Prefix& prefix, std::uint64_t index);
std::vector<std::uint64_t> ExcludedAddressOrdinals(const ScanAttachment& attachment);
std::uint64_t UsableAttachmentAddressCount(const ScanAttachment& attachment);
base::Addr UsableAttachmentAddressAt(const ScanAttachment& attachment, std::uint64_t index);

// The window of up to limit addresses from the global index start (cyclic), and the total.
std::pair<std::vector<ScanAddress>, std::uint64_t> AddressWindow(
    const std::vector<ScanAttachment>& attachments, std::uint64_t start, int limit);
// The same, starting right after the address key position.
std::pair<std::vector<ScanAddress>, std::uint64_t> AddressWindowAfter(
    const std::vector<ScanAttachment>& attachments, std::string_view position, int limit);

// The target's endpoints, by address and port.
std::vector<ScanEndpoint> ServiceEndpoints(const TargetRecord& record,
                                           const ScanCandidate& candidate);
std::vector<ScanEndpoint> RotateEndpointsAfter(const std::vector<ScanEndpoint>& endpoints,
                                               std::string_view position, int limit);
// "192.168.1.20:443".
std::string EndpointText(const ScanEndpoint& endpoint);

// At most this many host names are kept per device: the first in sorted order.
inline constexpr std::size_t kMaxHostnames = 32;
// The names that are DNS names: at most 253 bytes, labels of 1 to 63 printable characters
// other than blanks; one final dot is dropped.
std::vector<std::string> ValidHostnames(const std::vector<std::string>& names);
// Whether an mDNS observation answers one of the batch's addresses inside its attachment.
bool MdnsObservationInBatch(const platdiscovery::HostnameObservation& observation,
                            const ScanAttachment& attachment,
                            const std::vector<base::Addr>& addresses);

std::vector<std::string> MergeStrings(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b);
HostnameMap MergeHostnameMaps(const HostnameMap& a, const HostnameMap& b);

}  // namespace cv::component::networkinventory
