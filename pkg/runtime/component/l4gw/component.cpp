#include "pkg/runtime/component/l4gw/component.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/context.h"
#include "base/netip.h"
#include "pkg/platform/platform.h"
#include "pkg/platform/platnet/dialer.h"
#include "pkg/runtime/component/l4gw/gateway_rest.h"
#include "pkg/runtime/component/l4gw/signature.h"
#include "pkg/runtime/runshared/context.h"

namespace cv::component::l4gw {
namespace {

constexpr std::string_view kBuiltin = "builtin";
constexpr base::Duration kPublicIPDialLimit = std::chrono::seconds(5);

// The two sides of a mapping as the log lines show them.
std::string PublicSide(const msg::PortMappingRequest& m) {
  return fmt::format("{}/{}", m.protocol, m.public_port);
}
std::string PrivateSide(const msg::PortMappingRequest& m) {
  return fmt::format("{}/{}:{}", m.protocol, m.private_ip, m.private_port);
}

// The address without its prefix length.
std::string AddressPart(const std::string& address) { return address.substr(0, address.find('/')); }

std::vector<msg::PortMappingRequest> ConfigsOf(const std::vector<PortMappingState>& mappings) {
  std::vector<msg::PortMappingRequest> configs;
  for (const PortMappingState& m : mappings) configs.push_back(m.config);
  return configs;
}

// Whether url sends in clear text to another host.
bool PlainOffLoopback(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme() != "http") return false;
  const std::string host(parsed->host());
  if (host == "localhost") return false;
  base::Result<base::Addr> addr = base::ParseAddr(
      parsed->host_type() == boost::urls::host_type::ipv6 ? parsed->host_ipv6_address().to_string()
                                                          : host);
  return !addr.ok() || !addr->IsLoopback();
}

}  // namespace

Component::Component(std::shared_ptr<runshared::Context> context, NewGatewayFunc new_gateway)
    : ComponentBase(std::move(context), "L4GW", "L4GW", l4gw::State{}),
      new_gateway_(std::move(new_gateway)) {}

base::Error Component::DetectPublicIP() {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kPublicIPDialLimit);
  const std::string address = fmt::format("{}:443", context().runtime_cfg.controller);
  base::Result<std::unique_ptr<platnet::Conn>> conn =
      base::Error::New("no network manager for the dial");
  if (std::shared_ptr<platnet::Manager> manager = platform::NetworkManager()) {
    conn = manager->Dialer()->DialContext(ctx, "tcp", address);
  }
  cancel();
  if (!conn.ok()) return base::Errorf("cannot detect public IP address: {}", conn.error());
  // Only the local address was wanted; nothing can use it on this platform.
  (*conn)->Close().IgnoreError();  // the connection carried nothing
  return {};
}

base::Result<std::unique_ptr<Gateway>> Component::CreateGateway() {
  const system::SystemCfg& cfg = context().system_cfg;
  if (cfg.l4gw == kBuiltin) {
    if (cfg.public_ip.empty()) CV_RETURN_IF_ERROR(DetectPublicIP());
    return base::Error::New("builtin layer-4 gateway not supported on this platform");
  }
  const std::string api_url = fmt::format("{}/api/v1", cfg.l4gw);
  if (!cfg.l4gw_api_key.empty() && PlainOffLoopback(api_url)) {
    log().Warnf("The layer-4 gateway API key is sent without encryption to {}", cfg.l4gw);
  }
  if (new_gateway_) return new_gateway_(api_url, cfg.l4gw_api_key);
  return std::unique_ptr<Gateway>(std::make_unique<GatewayRest>(api_url, cfg.l4gw_api_key));
}

base::Error Component::Start() {
  CV_ASSIGN_OR_RETURN(gateway_, CreateGateway());
  const l4gw::State state = LoadState();
  if (base::Error err = gateway_->Init()) {
    Stop();
    return err;
  }
  log().Debugf("Initialize with {} entries", state.port_mappings.size());
  l4gw::State next = state;
  next.port_mappings = SetPortMappings(state);
  if (next != state) SetState(std::move(next));
  return {};
}

void Component::Stop() {
  if (gateway_) gateway_->Cleanup();
  gateway_.reset();
}

void Component::ClearPortMappings() {
  log().Debug("Removing all entries");
  if (base::Error err = gateway_->RemoveAll()) log().Errorf("Could not clear entries: {}", err);
}

std::vector<PortMappingState> Component::SetPortMappings(const l4gw::State& state) {
  ClearPortMappings();
  std::vector<PortMappingState> mappings;
  for (const PortMappingState& stored : state.port_mappings) {
    PortMappingState m{stored.config, InactiveStatus()};
    if (stored.config.activate) {
      m.status = AddPortMapping(AddressPart(state.tunnel_interface_address), stored.config);
    }
    mappings.push_back(std::move(m));
  }
  return mappings;
}

void Component::Update(const msg::Request& request) {
  l4gw::State state = State();
  bool changed = false;
  if (request.tunnel_interface &&
      request.tunnel_interface->address != state.tunnel_interface_address) {
    state.tunnel_interface_address = request.tunnel_interface->address;
    changed = true;
  }
  if (request.l4_gateway && HandlePortMappingUpdate(request.l4_gateway->port_mappings, state)) {
    changed = true;
  }
  if (changed) SetState(std::move(state));
}

bool Component::HandlePortMappingUpdate(const msg::NullableList<msg::PortMappingRequest>& requested,
                                        l4gw::State& state) {
  // Updates reach a started component only; without a gateway there is nothing to apply to.
  if (!gateway_) return false;
  if (requested && *requested == ConfigsOf(state.port_mappings)) return false;
  std::vector<PortMappingState> stored = state.port_mappings;
  if (gateway_->GetStatus() == GatewayStatus::kRestarted) {
    log().Warn("Gateway has restarted unexpectedly; re-applying all entries");
    ClearPortMappings();
    stored.clear();
  }
  state.port_mappings =
      HandlePortMappingChanges(requested.value_or(std::vector<msg::PortMappingRequest>{}), stored,
                               AddressPart(state.tunnel_interface_address));
  return true;
}

std::vector<PortMappingState> Component::HandlePortMappingChanges(
    const std::vector<msg::PortMappingRequest>& requested,
    const std::vector<PortMappingState>& stored, const std::string& address) {
  std::vector<const PortMappingState*> removals;
  for (const msg::PortMappingRequest& r : requested) {
    auto it = std::find_if(stored.begin(), stored.end(),
                           [&](const PortMappingState& s) { return s.config.id == r.id; });
    if (it != stored.end()) removals.push_back(&*it);
  }
  for (const PortMappingState& s : stored) {
    const bool kept =
        std::any_of(requested.begin(), requested.end(),
                    [&](const msg::PortMappingRequest& r) { return r.id == s.config.id; });
    if (!kept) removals.push_back(&s);
  }
  log().Debugf("Removing {} entries", removals.size());
  for (const PortMappingState* s : removals) {
    // Every stored mapping goes; what becomes of its status does not matter.
    if (s->config.activate) (void)RemovePortMapping(*s);
  }
  log().Debugf("Adding {} entries", requested.size());
  std::vector<PortMappingState> mappings;
  for (const msg::PortMappingRequest& r : requested) {
    PortMappingState m{r, InactiveStatus()};
    if (r.activate) m.status = AddPortMapping(address, r);
    mappings.push_back(std::move(m));
  }
  return mappings;
}

PortMappingStatus Component::AddPortMapping(const std::string& address,
                                            const msg::PortMappingRequest& mapping) {
  const std::string public_side = PublicSide(mapping);
  const std::string private_side = PrivateSide(mapping);
  log().Debugf("Adding entry {}: {} -> {}", mapping.id, public_side, private_side);
  base::Result<EntryStatus> added = [&]() -> base::Result<EntryStatus> {
    CV_RETURN_IF_ERROR(ValidatePortMapping(context(), log(), mapping));
    return gateway_->Add({mapping.service_name, mapping.protocol, address, mapping.private_ip,
                          mapping.private_port, mapping.public_port});
  }();
  if (!added.ok()) {
    log().Errorf("Could not add entry {}: {} -> {}: {}", mapping.id, public_side, private_side,
                 added.error());
    PortMappingStatus failed;
    failed.status = kStatusFailed;
    failed.error = added.error().Message();
    return failed;
  }
  PortMappingStatus allocated;
  allocated.status = kStatusAllocated;
  allocated.api_port_mapping_id = added->id;
  allocated.public_service_name = added->public_service;
  allocated.public_hostname = added->public_hostname;
  allocated.public_ip = added->public_ip;
  return allocated;
}

PortMappingStatus Component::RemovePortMapping(const PortMappingState& mapping) {
  const std::string public_side = PublicSide(mapping.config);
  const std::string private_side = PrivateSide(mapping.config);
  log().Debugf("Removing entry {}: {} -> {}", mapping.config.id, public_side, private_side);
  if (!mapping.status.api_port_mapping_id) return mapping.status;
  if (base::Error err = gateway_->Remove(*mapping.status.api_port_mapping_id)) {
    log().Errorf("Could not remove entry {}: {} -> {}: {}", mapping.config.id, public_side,
                 private_side, err);
    return mapping.status;
  }
  return InactiveStatus();
}

void Component::GetReport(msg::Report& report) {
  msg::L4GatewayReport section;
  section.port_mappings.emplace();
  for (const PortMappingState& m : State().port_mappings) {
    msg::PortMappingReport r;
    static_cast<msg::PortMappingRequest&>(r) = m.config;
    r.node_name.clear();
    r.service_name.clear();
    r.status = m.status.status;
    r.public_service_name = m.status.public_service_name;
    r.public_hostname = m.status.public_hostname;
    r.public_ip = m.status.public_ip;
    r.error = m.status.error;
    section.port_mappings->push_back(std::move(r));
  }
  std::stable_sort(section.port_mappings->begin(), section.port_mappings->end(),
                   [](const msg::PortMappingReport& a, const msg::PortMappingReport& b) {
                     return a.public_port > b.public_port;
                   });
  report.l4_gateway = std::move(section);
}

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context,
                                        NewGatewayFunc new_gateway) {
  return MakeComponent<Component>(std::move(context), std::move(new_gateway));
}

base::Error Register(FactoryList& factories) {
  return factories.RegisterAfter("L4GW", {},
                                 [](const std::shared_ptr<runshared::Context>& context)
                                     -> base::Result<std::shared_ptr<ComponentAsync>> {
                                   if (context->system_cfg.l4gw.empty()) {
                                     return std::shared_ptr<ComponentAsync>();
                                   }
                                   return std::shared_ptr<ComponentAsync>(NewComponent(context));
                                 });
}

}  // namespace cv::component::l4gw
