#include "pkg/runtime/component/networkinventory/queries.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/networkinventory/well_known_services.h"
#include "pkg/runtime/component/networkinventory/component.h"

namespace cv::component::networkinventory {
namespace {

using connectivity::ResolvedPolicyRoute;

base::Error InvError(std::string_view code, bool retryable, std::string message,
                     base::Error cause = {}) {
  return inv::NewError(std::string(code), retryable, std::move(message), std::move(cause));
}

inv::DestinationRef DestinationOf(const TargetDestination& d) {
  return inv::DestinationRef{.type = d.type,
                             .id = d.id,
                             .name = d.name,
                             .prefixes = d.prefixes.value_or(std::vector<std::string>{})};
}

std::string CorrelationKey(const DeviceRecord& device) {
  if (device.mac.empty() || device.attachment_key.empty()) return "";
  return device.attachment_key + std::string(1, '\0') + base::ToLower(device.mac);
}

bool IsInventoryCode(std::string_view code) {
  for (std::string_view known :
       {inv::kErrorCodeTimeout, inv::kErrorCodeInternal, inv::kErrorCodeForbidden,
        inv::kErrorCodeThrottled, inv::kErrorCodeProfileNotUp, inv::kErrorCodeInvalidRequest,
        inv::kErrorCodeTargetInactive, inv::kErrorCodeUnauthenticated,
        inv::kErrorCodeTargetNotFound, inv::kErrorCodeInventoryDisabled,
        inv::kErrorCodeResponseTooLarge, inv::kErrorCodeDestinationOffline,
        inv::kErrorCodeInventoryUnsupported}) {
    if (code == known) return true;
  }
  return false;
}

bool KeyIs(std::string_view key, std::string_view name) {
  return base::ToLower(key) == base::ToLower(name);
}

}  // namespace

inv::ScanSummary FreshScanSummary(const TargetRecord& record, base::Time now) {
  inv::ScanSummary scan = record.scan;
  scan.is_stale = false;
  if (scan.state == "disabled" || scan.state == "unsupported") return scan;
  auto older = [&](const std::optional<base::Time>& t, base::Duration d) {
    return !t || now.Sub(*t) > d;
  };
  if (record.destination.type != "node" && older(scan.last_host_scan_at, kOfflineAfter)) {
    scan.is_stale = true;
  }
  if (record.candidate_port_count > 0 && older(scan.last_service_scan_at, std::chrono::hours(1))) {
    scan.is_stale = true;
  }
  return scan;
}

inv::Device ExportDevice(const DeviceRecord& device,
                         const std::function<bool(const inv::Service&)>& service_filter) {
  inv::Device out{.id = device.id,
                  .mac = device.mac,
                  .address = device.address,
                  .hostnames = device.hostnames,
                  .state = device.online ? "online" : "offline",
                  .first_seen_at = device.first_seen_at,
                  .last_seen_at = device.last_seen_at,
                  .last_probed_at = device.last_probed_at,
                  .services = {}};
  std::sort(out.hostnames.begin(), out.hostnames.end());
  for (const auto& [key, service] : device.services) {
    if (!service || !service_filter(*service)) continue;
    inv::Service s = *service;
    if (std::string_view name = inv::WellKnownServiceName(s.protocol, s.port); !name.empty()) {
      s.name = std::string(name);
    }
    s.uri_scheme = std::string(inv::WellKnownServiceURIScheme(s.protocol, s.port));
    out.services.push_back(std::move(s));
  }
  std::sort(out.services.begin(), out.services.end(),
            [](const inv::Service& a, const inv::Service& b) {
              return a.protocol != b.protocol ? a.protocol < b.protocol : a.port < b.port;
            });
  return out;
}

std::vector<inv::Device> FilteredDevices(const TargetRecord& record,
                                         const std::vector<ResolvedPolicyRoute>* routes) {
  const std::vector<base::Prefix> prefixes =
      routes ? RoutePrefixes(*routes) : std::vector<base::Prefix>{};
  std::vector<const DeviceRecord*> kept;
  std::set<std::string> current_keys;
  for (const auto& [id, device] : record.devices) {
    if (!device || !DeviceAddressAllowed(device->address, routes, prefixes)) continue;
    kept.push_back(&*device);
    if (!device->superseded_at) {
      if (std::string key = CorrelationKey(*device); !key.empty()) current_keys.insert(key);
    }
  }
  std::vector<inv::Device> out;
  for (const DeviceRecord* device : kept) {
    if (device->superseded_at && current_keys.contains(CorrelationKey(*device))) continue;
    base::Result<base::Addr> address = base::ParseAddr(device->address);
    if (!address.ok()) continue;
    out.push_back(ExportDevice(*device, [&](const inv::Service& s) {
      return routes == nullptr || ServiceAllowed(*routes, *address, s.port);
    }));
  }
  std::sort(out.begin(), out.end(), DeviceBefore);
  return out;
}

std::optional<base::Json> ExportTargetRecord(const TargetRecord* record) {
  if (record == nullptr) return std::nullopt;
  return base::Json{{"destination", DestinationOf(record->destination)},
                    {"scan", record->scan},
                    {"devices", FilteredDevices(*record, nullptr)}};
}

int CompareIPAddresses(std::string_view x, std::string_view y) {
  base::Result<base::Addr> a = base::ParseAddr(x);
  base::Result<base::Addr> b = base::ParseAddr(y);
  if (a.ok() && b.ok()) return a->Compare(*b);
  if (a.ok()) return -1;
  if (b.ok()) return 1;
  return x < y ? -1 : (x == y ? 0 : 1);
}

bool DeviceBefore(const inv::Device& a, const inv::Device& b) {
  const int c = CompareIPAddresses(a.address, b.address);
  return c != 0 ? c < 0 : a.id < b.id;
}

PageWindow WindowOf(std::int64_t offset, std::int64_t limit, std::size_t total) {
  const std::size_t start = std::min<std::size_t>(static_cast<std::size_t>(offset), total);
  const std::size_t end = std::min<std::size_t>(start + static_cast<std::size_t>(limit), total);
  PageWindow w{.start = start,
               .end = end,
               .info = {.offset = offset,
                        .limit = limit,
                        .total = static_cast<std::int64_t>(total),
                        .next_offset = std::nullopt,
                        .has_more = end < total}};
  if (w.info.has_more) w.info.next_offset = static_cast<std::int64_t>(end);
  return w;
}

inv::Page PendingPage(std::int64_t offset, std::int64_t limit, const AuthorizedTarget& a) {
  inv::Page page;
  page.target_id = a.target_id;
  page.src_node_id = a.src_node_id;
  page.dst_node_id = a.dst_node_id;
  page.destination = {.type = a.destination.type,
                      .id = a.destination.id,
                      .name = a.destination_name,
                      .prefixes = a.DestinationPrefixes()};
  page.scan.state = "pending";
  page.scan.coverage = "partial";
  page.page = WindowOf(offset, limit, 0).info;
  return page;
}

void ResolveServiceMetadata(inv::Page& page) {
  for (inv::Device& device : page.devices) {
    for (inv::Service& s : device.services) {
      const std::string protocol = base::ToLower(base::TrimSpace(s.protocol));
      if (std::string_view name = inv::WellKnownServiceName(protocol, s.port); !name.empty()) {
        s.name = std::string(name);
      }
      s.uri_scheme = std::string(inv::WellKnownServiceURIScheme(protocol, s.port));
    }
  }
}

base::Error ValidateSourcePage(std::int64_t offset, std::int64_t limit, const inv::Page& page,
                               const AuthorizedTarget& a) {
  const std::int64_t count = static_cast<std::int64_t>(page.devices.size());
  if (page.page.offset != offset || page.page.limit != limit || count > limit ||
      count > page.page.total) {
    return InvError(inv::kErrorCodeInternal, false, "inventory response has invalid pagination");
  }
  const std::vector<base::Prefix> prefixes = RoutePrefixes(a.routes);
  for (const inv::Device& device : page.devices) {
    base::Result<base::Addr> address = base::ParseAddr(device.address);
    const bool valid = device.id == DeviceID(page.target_id, device.address) &&
                       (a.destination.type != "node" ||
                        (a.node_address && device.address == a.node_address->String())) &&
                       address.ok() && address->Is4() && address->String() == device.address &&
                       std::any_of(prefixes.begin(), prefixes.end(),
                                   [&](const base::Prefix& p) { return p.Contains(*address); });
    if (!valid) {
      return InvError(inv::kErrorCodeForbidden, false,
                      "inventory response contains an invalid device");
    }
    for (const inv::Service& s : device.services) {
      if (s.protocol != "tcp" || s.port == 0 || !ServiceAllowed(a.routes, *address, s.port)) {
        return InvError(inv::kErrorCodeForbidden, false,
                        "inventory response contains a service outside the target");
      }
    }
  }
  return {};
}

base::Result<inv::QueryParams> DecodeQueryParamsStrict(const base::Json& params) {
  const base::Error invalid =
      InvError(inv::kErrorCodeInvalidRequest, false, "invalid inventory request");
  if (!params.is_object()) return invalid;
  inv::QueryParams out;
  for (const auto& [key, value] : params.items()) {
    if (KeyIs(key, "v") && value.is_string()) {
      out.version = value.get<std::string>();
    } else if (KeyIs(key, "targetId") && value.is_string()) {
      out.target_id = value.get<std::string>();
    } else if (KeyIs(key, "offset") && value.is_number_integer()) {
      out.offset = value.get<std::int64_t>();
    } else if (KeyIs(key, "limit") && value.is_number_integer()) {
      out.limit = value.get<std::int64_t>();
    } else {
      return invalid;
    }
  }
  return out;
}

uplink::RPCError InventoryRPCError(const base::Error& err) {
  base::Error error = err;
  if (error.As<inv::Error>() == nullptr) {
    error = InvError(inv::kErrorCodeInternal, true, "inventory request failed", err);
  }
  const inv::Error* e = error.As<inv::Error>();
  const int json_rpc_code = e->code() == inv::kErrorCodeInvalidRequest
                                ? uplink::kJSONRPCInvalidParams
                                : uplink::kJSONRPCServerError;
  return uplink::RPCError(json_rpc_code, e->code(), e->retryable(), e->Message());
}

base::Error MapUplinkError(const base::Error& err) {
  if (base::Is(err, base::DeadlineExceeded) || base::Is(err, base::Canceled)) {
    return InvError(inv::kErrorCodeTimeout, true, "inventory request timed out", err);
  }
  if (const uplink::RPCError* rpc = err.As<uplink::RPCError>()) {
    if (rpc->json_rpc_code == uplink::kJSONRPCMethodNotFound || rpc->code == "method_not_found") {
      return InvError(inv::kErrorCodeInventoryUnsupported, false, rpc->message);
    }
    if (IsInventoryCode(rpc->code)) return InvError(rpc->code, rpc->retryable, rpc->message);
  }
  return InvError(inv::kErrorCodeInternal, true, "inventory relay failed", err);
}

// The component's side.

base::Result<inv::LocalPage> Component::ListLocalDevices(const base::Context& ctx,
                                                         const inv::LocalQuery& query) {
  if (query.offset < 0 || query.limit < 1 || query.limit > kMaxPageLimit) {
    return InvError(inv::kErrorCodeInvalidRequest, false, "invalid local inventory query");
  }
  if (!InventoryScanningConfigured(context().system_cfg)) {
    return InvError(inv::kErrorCodeInventoryDisabled, false, "inventory scanning is disabled");
  }
  if (!scanner_ || !scanner_->Supported()) {
    return InvError(inv::kErrorCodeInventoryUnsupported, false, "network inventory is unsupported");
  }
  if (ctx.Done()) {
    return InvError(inv::kErrorCodeTimeout, true, "local inventory request cancelled", ctx.Err());
  }
  inv::LocalPage page;
  std::vector<inv::LocalDevice> devices;
  const base::Time now = Now();
  {
    base::ReaderLock lock(mu_);
    page.generation = cache_.generation;
    if (cache_.targets) {
      for (const auto& [id, record] : *cache_.targets) {
        if (!record || record->destination.type != "net") continue;
        const inv::NetworkRef ref{
            .id = record->destination.id,
            .name = record->destination.name,
            .prefixes = record->destination.prefixes.value_or(std::vector<std::string>{})};
        page.networks.push_back({ref, FreshScanSummary(*record, now)});
        for (inv::Device& device : FilteredDevices(*record, nullptr)) {
          devices.push_back({ref, std::move(device)});
        }
      }
    }
  }
  std::sort(page.networks.begin(), page.networks.end(),
            [](const auto& a, const auto& b) { return a.network.id < b.network.id; });
  std::sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) {
    if (int c = CompareIPAddresses(a.device.address, b.device.address); c != 0) return c < 0;
    if (a.network.id != b.network.id) return a.network.id < b.network.id;
    return a.device.id < b.device.id;
  });
  const PageWindow w = WindowOf(query.offset, query.limit, devices.size());
  page.devices.assign(std::make_move_iterator(devices.begin() + static_cast<long>(w.start)),
                      std::make_move_iterator(devices.begin() + static_cast<long>(w.end)));
  page.page = w.info;
  return page;
}

base::Result<inv::Page> Component::QueryDevices(const base::Context& ctx, const inv::Query& query) {
  if (query.offset < 0 || query.limit < 1 || query.limit > kMaxPageLimit ||
      base::TrimSpace(query.dst_serial).empty() || query.target_id.empty()) {
    return InvError(inv::kErrorCodeInvalidRequest, false, "invalid inventory query");
  }
  std::shared_ptr<runshared::ConnectivityService> connectivity = context().connectivity.Get();
  if (!connectivity)
    return InvError(inv::kErrorCodeTargetInactive, false, "target has no authorized local route");
  base::Result<AuthorizedTarget> first =
      AuthorizeSource(connectivity->GetResolvedPolicySnapshot(), query.dst_serial, query.target_id);
  if (!first.ok()) return first.error();
  const inv::QueryParams params{.version = std::string(inv::kQueryVersion),
                                .target_id = query.target_id,
                                .offset = query.offset,
                                .limit = query.limit};
  const base::Json encoded = params;
  base::Result<msg::RawMessage> raw =
      CallInventoryPeer(ctx, first->dst_node_id, kInventoryQueryMethod, encoded);
  if (!raw.ok()) return MapUplinkError(raw.error());
  if (!raw->has_value() || !(*raw)->is_object()) {
    return InvError(inv::kErrorCodeInternal, true, "decoding inventory response",
                    base::Error::New("the result is not an object"));
  }
  base::Result<inv::Page> decoded = base::Decode<inv::Page>(**raw);
  if (!decoded.ok()) {
    return InvError(inv::kErrorCodeInternal, true, "decoding inventory response", decoded.error());
  }
  inv::Page page = std::move(*decoded);
  ResolveServiceMetadata(page);
  base::Result<AuthorizedTarget> second =
      AuthorizeSource(connectivity->GetResolvedPolicySnapshot(), query.dst_serial, query.target_id);
  if (!second.ok()) return second.error();
  // Only a change of what authorises the target counts: latency and throughput alone move the
  // snapshot's generation every few seconds.
  if (!first->SameTarget(*second) || page.src_node_id != first->src_node_id ||
      page.dst_node_id != first->dst_node_id || page.target_id != query.target_id) {
    return InvError(inv::kErrorCodeTargetInactive, false, "target changed during inventory query");
  }
  const auto devices = (*raw)->find("devices");
  if (page.destination.type != first->destination.type ||
      page.destination.id != first->destination.id ||
      page.destination.name != second->destination_name ||
      page.destination.prefixes != second->DestinationPrefixes() || page.scan.state.empty() ||
      page.scan.coverage.empty() || devices == (*raw)->end() || !devices->is_array()) {
    return InvError(inv::kErrorCodeInternal, false,
                    "inventory response does not match the version 4 contract");
  }
  CV_RETURN_IF_ERROR(ValidateSourcePage(query.offset, query.limit, page, *first));
  return page;
}

base::Result<msg::RawMessage> Component::CallInventoryPeer(const base::Context& ctx,
                                                           std::string_view dst_node_id,
                                                           std::string_view method,
                                                           const msg::RawMessage& params) {
  if (peer_call_) return peer_call_(ctx, dst_node_id, method, params);
  return CallPeer(ctx, dst_node_id, method, params);
}

uplink::RPCResult Component::HandleInventoryRequest(const base::Context& ctx,
                                                    const noderpc::PeerContext& peer,
                                                    const msg::RawMessage& params) {
  base::Result<msg::RawMessage> result = AnswerInventoryRequest(ctx, peer, params);
  if (!result.ok()) return {.result = std::nullopt, .error = InventoryRPCError(result.error())};
  return {.result = std::move(*result), .error = std::nullopt};
}

base::Result<msg::RawMessage> Component::AnswerInventoryRequest(const base::Context& ctx,
                                                                const noderpc::PeerContext& peer,
                                                                const msg::RawMessage& params) {
  const base::Error invalid =
      InvError(inv::kErrorCodeInvalidRequest, false, "invalid inventory request");
  if (!params) return invalid;
  base::Result<inv::QueryParams> decoded = DecodeQueryParamsStrict(*params);
  if (!decoded.ok()) return decoded.error();
  const inv::QueryParams& q = *decoded;
  if (q.version != inv::kQueryVersion || q.offset < 0 || q.limit < 1 || q.limit > kMaxPageLimit ||
      q.target_id.empty() || peer.src_node_id.empty() || peer.dst_node_id.empty()) {
    return invalid;
  }
  std::shared_ptr<runshared::ConnectivityService> connectivity = context().connectivity.Get();
  if (!connectivity) {
    return InvError(inv::kErrorCodeTargetInactive, false, "target has no authorized exit route");
  }
  base::Result<AuthorizedTarget> first = AuthorizeExit(
      connectivity->GetResolvedPolicySnapshot(), peer.src_node_id, peer.dst_node_id, q.target_id);
  if (!first.ok()) return first.error();
  const system::SystemCfg& cfg = context().system_cfg;
  if (!InventoryScanningConfigured(cfg) ||
      (first->destination.type == "node" && !cfg.inventory_scan.IncludesLocalNode()) ||
      TargetScanState(q.target_id) == "disabled") {
    return InvError(inv::kErrorCodeInventoryDisabled, false,
                    "inventory scanning is disabled for this target");
  }
  if (first->destination.type == "net" && (!scanner_ || !scanner_->Supported())) {
    return InvError(inv::kErrorCodeInventoryUnsupported, false, "network inventory is unsupported");
  }
  base::Result<inv::Page> page = PageForTarget(q.offset, q.limit, *first);
  if (!page.ok()) return page.error();
  if (ctx.Done()) return InvError(inv::kErrorCodeTimeout, true, "inventory request cancelled");
  base::Result<AuthorizedTarget> second = AuthorizeExit(
      connectivity->GetResolvedPolicySnapshot(), peer.src_node_id, peer.dst_node_id, q.target_id);
  if (!second.ok() || !first->SameTarget(*second)) {
    return InvError(inv::kErrorCodeTargetInactive, false,
                    "target changed during inventory request");
  }
  base::Json encoded = *page;
  return msg::RawMessage(std::move(encoded));
}

base::Result<inv::Page> Component::PageForTarget(std::int64_t offset, std::int64_t limit,
                                                 const AuthorizedTarget& a) const {
  std::vector<inv::Device> devices;
  inv::ScanSummary scan;
  std::uint64_t generation = 0;
  {
    base::ReaderLock lock(mu_);
    const TargetRecord* record = nullptr;
    if (cache_.targets) {
      auto it = cache_.targets->find(a.target_id);
      if (it != cache_.targets->end() && it->second) record = &*it->second;
    }
    if (record == nullptr) return PendingPage(offset, limit, a);
    if (record->scan.state == "unsupported") {
      return InvError(inv::kErrorCodeInventoryUnsupported, false, record->scan.diagnostic);
    }
    if (record->scan.state == "disabled") {
      return InvError(inv::kErrorCodeInventoryDisabled, false, record->scan.diagnostic);
    }
    devices = FilteredDevices(*record, &a.routes);
    if (a.destination.type == "node") {
      const std::string node = a.node_address ? a.node_address->String() : std::string();
      std::erase_if(devices, [&](const inv::Device& d) { return d.address != node; });
    }
    scan = FreshScanSummary(*record, Now());
    generation = cache_.generation;
  }
  const PageWindow w = WindowOf(offset, limit, devices.size());
  return inv::Page{
      .target_id = a.target_id,
      .src_node_id = a.src_node_id,
      .dst_node_id = a.dst_node_id,
      .destination = {.type = a.destination.type,
                      .id = a.destination.id,
                      .name = a.destination_name,
                      .prefixes = a.DestinationPrefixes()},
      .generation = generation,
      .scan = std::move(scan),
      .devices = {std::make_move_iterator(devices.begin() + static_cast<long>(w.start)),
                  std::make_move_iterator(devices.begin() + static_cast<long>(w.end))},
      .page = w.info};
}

std::string Component::TargetScanState(const std::string& target_id) const {
  base::ReaderLock lock(mu_);
  if (!cache_.targets) return "";
  auto it = cache_.targets->find(target_id);
  return it != cache_.targets->end() && it->second ? it->second->scan.state : "";
}

}  // namespace cv::component::networkinventory
