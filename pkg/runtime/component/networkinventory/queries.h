// The query side of the inventory: pages of devices for local users and for authorised peers,
// the checks the asking end applies to a peer's answer, and how errors cross the node-to-node
// call in both directions. The component's ListLocalDevices, QueryDevices and peer handler are
// built from these pure functions (queries.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/networkinventory/error.h"
#include "pkg/networkinventory/records.h"
#include "pkg/runtime/component/networkinventory/authorization.h"
#include "pkg/runtime/component/networkinventory/cache.h"
#include "pkg/uplink/rpc_error.h"

namespace cv::component::networkinventory {

inline constexpr std::int64_t kMaxPageLimit = 200;
inline constexpr std::string_view kInventoryQueryMethod = "NetworkInventoryQuery";

inv::ScanSummary FreshScanSummary(const TargetRecord& record, base::Time now);
// The record's devices a caller may see (superseded duplicates hidden), sorted by address;
// with routes, only addresses and services the routes allow.
std::vector<inv::Device> FilteredDevices(
    const TargetRecord& record, const std::vector<connectivity::ResolvedPolicyRoute>* routes);
inv::Device ExportDevice(const DeviceRecord& device,
                         const std::function<bool(const inv::Service&)>& service_filter);
// {"destination", "scan", "devices"} of the record; none for no record.
std::optional<base::Json> ExportTargetRecord(const TargetRecord* record);
// The address order (IPv4 before IPv6), unparsable texts last in byte order.
int CompareIPAddresses(std::string_view x, std::string_view y);
bool DeviceBefore(const inv::Device& a, const inv::Device& b);

// The window of total items at offset and limit.
struct PageWindow {
  std::size_t start = 0;
  std::size_t end = 0;
  inv::PageInfo info;
};
PageWindow WindowOf(std::int64_t offset, std::int64_t limit, std::size_t total);

inv::Page PendingPage(std::int64_t offset, std::int64_t limit, const AuthorizedTarget& a);
void ResolveServiceMetadata(inv::Page& page);
base::Error ValidateSourcePage(std::int64_t offset, std::int64_t limit, const inv::Page& page,
                               const AuthorizedTarget& a);
// The params of a peer's request, refusing unknown keys and anything after the one object.
base::Result<inv::QueryParams> DecodeQueryParamsStrict(const base::Json& params);

uplink::RPCError InventoryRPCError(const base::Error& err);
base::Error MapUplinkError(const base::Error& err);

}  // namespace cv::component::networkinventory
