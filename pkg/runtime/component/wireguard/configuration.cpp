#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "pkg/cryptography/organization_cipher.h"
#include "pkg/platform/platstack/stack.h"
#include "pkg/runtime/component/wireguard/component.h"
#include "pkg/runtime/runshared/context.h"

namespace cv::component::wireguard {

namespace {

std::string StripAddressMask(const std::string& address) {
  return address.substr(0, address.find('/'));
}

// The first server of the topology (regions, then zones, then servers) with this hostname; the
// hostname alone when the topology has none.
msg::RelayServer ExportRelayServer(const msg::RelayTopology& topology,
                                   const std::string& hostname) {
  for (const msg::RelayRegion& region :
       topology.regions.value_or(std::vector<msg::RelayRegion>{})) {
    for (const msg::RelayZone& zone : region.zones.value_or(std::vector<msg::RelayZone>{})) {
      for (const msg::RelayServer& server :
           zone.servers.value_or(std::vector<msg::RelayServer>{})) {
        if (server.hostname == hostname) return server;
      }
    }
  }
  msg::RelayServer alone;
  alone.hostname = hostname;
  return alone;
}

}  // namespace

std::vector<std::string> ImportStunServers(const std::vector<std::string>& urls) {
  std::vector<std::string> imported;
  imported.reserve(urls.size());
  for (const std::string& url : urls) {
    const std::size_t scheme_end = url.find("://");
    imported.push_back(scheme_end == std::string::npos
                           ? url
                           : url.substr(0, scheme_end) + ":" + url.substr(scheme_end + 3));
  }
  return imported;
}

bool Component::HandleSTUNUpdate(wireguard::State& state, const msg::Request& request) {
  if (!request.tunnel_interface) return false;
  const msg::NullableList<std::string>& urls = request.tunnel_interface->stun_server_urls;
  if (urls == state.stun.server_urls) return false;
  if (base::Error err = ConfigureSTUN(urls.value_or(std::vector<std::string>{}))) {
    log().Errorf("Error configuring STUN: {}", err);
    return false;
  }
  state.stun.server_urls = urls;
  return true;
}

base::Error Component::ConfigureSTUN(const std::vector<std::string>& urls) {
  if (!transport_) return base::Error::New("transport not initialized");
  if (base::Error err = transport_->SetSTUNServerURLs(ImportStunServers(urls))) {
    return base::Errorf("error configuring STUN servers: {}", err);
  }
  if (std::shared_ptr<datapath::Signaling> signaling = CurrentSignaling()) {
    signaling->RequestRestartAll();
  }
  return {};
}

bool Component::HandleRelayUpdate(wireguard::State& state, const msg::Request& request) {
  if (!request.relay || request.relay->topology == state.relay.topology) return false;
  if (base::Error err = ConfigureRelay(request.relay->topology)) {
    log().Errorf("Error configuring relay: {}", err);
    return false;
  }
  state.relay.topology = request.relay->topology;
  return true;
}

base::Error Component::ConfigureRelay(const msg::RelayTopology& topology) {
  if (!transport_) return base::Error::New("transport not initialized");
  if (base::Error err = transport_->SetRelayTopology(ImportRelayTopology(topology))) {
    return base::Errorf("error configuring relay servers: {}", err);
  }
  if (std::shared_ptr<datapath::Signaling> signaling = CurrentSignaling()) {
    signaling->RequestRestartAll();
  }
  return {};
}

relay::Topology Component::ImportRelayTopology(const msg::RelayTopology& topology) const {
  relay::Topology imported;
  for (const msg::RelayRegion& region :
       topology.regions.value_or(std::vector<msg::RelayRegion>{})) {
    relay::Region out_region;
    out_region.id = region.id;
    for (const msg::RelayZone& zone : region.zones.value_or(std::vector<msg::RelayZone>{})) {
      relay::Zone out_zone;
      out_zone.id = zone.id;
      out_zone.region_id = region.id;
      for (const msg::RelayServer& server :
           zone.servers.value_or(std::vector<msg::RelayServer>{})) {
        if (server.hostname.empty()) {
          log().Errorf("Invalid relay server: {}", "empty relay server hostname");
          continue;
        }
        out_zone.servers.push_back({.hostname = server.hostname,
                                    .ipv4 = server.ipv4,
                                    .ipv6 = server.ipv6,
                                    .region_id = region.id,
                                    .zone_id = zone.id});
      }
      out_region.zones.push_back(std::move(out_zone));
    }
    imported.regions.push_back(std::move(out_region));
  }
  return imported;
}

bool Component::HandleInterfaceUpdate(wireguard::State& state, const msg::Request& request) {
  if (!request.tunnel_interface) return false;
  const std::string& address = request.tunnel_interface->address;
  if (address.empty() || address == state.interface.address) return false;
  base::Result<cryptography::Signature> signature =
      ConfigureInterface(state.interface.private_key, address, kLinkWatchdogMultiplier);
  if (!signature.ok()) {
    log().Errorf("Error configuring tunnel interface: {}", signature.error());
    return false;
  }
  state.interface.address = address;
  state.interface.address_signature = *signature;
  return true;
}

base::Result<cryptography::Signature> Component::ConfigureInterface(
    const cryptography::KeyPair& key, const std::string& address, std::uint32_t multiplier) {
  log().Debugf("Configuring interface address {}", address);
  if (!tunnel_interface_) return base::Error::New("tunnel interface not initialized");
  const std::string name = tunnel_interface_->Name();
  const base::Prefix previous = EnsureTunnelService()->GetTunnelSnapshot().address;
  SetTunnelState(runshared::kTunnelStateConfiguring, name, previous, "");
  auto fail = [&](base::Error err) -> base::Error {
    SetTunnelState(runshared::kTunnelStateFailed, name, previous, err.Message());
    return err;
  };
  base::Result<base::Prefix> prefix = base::ParsePrefix(address);
  if (!prefix.ok()) {
    return fail(base::Errorf("invalid interface address: {}: {}", address, prefix.error()));
  }
  if (base::Error err = tunnel_interface_->Configure({key, address})) return fail(err);
  tunnel_interface_->SetLinkWatchdogMultiplier(multiplier);
  base::Result<cryptography::Signature> signature = SignInterfaceAddress(address);
  if (!signature.ok()) return fail(base::Errorf("error signing address: {}", signature.error()));
  if (base::Error err = RebindDatapathSignaling(address)) {
    return fail(base::Errorf("error rebinding ICE signaling service: {}", err));
  }
  SetTunnelState(runshared::kTunnelStateUp, name, *prefix, "");
  return signature;
}

base::Result<std::pair<cryptography::KeyPair, cryptography::Signature>>
Component::GeneratePrivateKey() {
  CV_ASSIGN_OR_RETURN(cryptography::KeyPair pair, cryptography::GenerateKeyPair());
  std::shared_ptr<const cryptography::OrganizationCipher> cipher =
      context().registration().NodeOrganizationCipher();
  if (!cipher) return base::Errorf("error signing public key: {}", cryptography::ErrNoAdminKey);
  base::Result<cryptography::Signature> signature =
      cipher->SignWireGuardPublicKey(pair.PublicKey());
  if (!signature.ok()) return base::Errorf("error signing public key: {}", signature.error());
  return std::make_pair(pair, *signature);
}

base::Result<cryptography::Signature> Component::SignInterfaceAddress(const std::string& address) {
  std::shared_ptr<const cryptography::OrganizationCipher> cipher =
      context().registration().NodeOrganizationCipher();
  if (!cipher) return cryptography::ErrNoAdminKey;
  return cipher->SignTunnelInterfaceAddress(address);
}

base::Error Component::RebindDatapathSignaling(const std::string& address) {
  std::shared_ptr<datapath::Signaling> signaling = CurrentSignaling();
  if (!signaling && !tunnel_stack_) return {};
  base::Result<base::Addr> ip = base::ParseAddr(StripAddressMask(address));
  if (!ip.ok()) return base::Errorf("invalid tunnel address {}", base::Quote(address));
  if (tunnel_stack_) {
    base::Result<base::Prefix> prefix = base::ParsePrefix(address);
    if (!prefix.ok()) {
      return base::Errorf("invalid tunnel prefix {}: {}", base::Quote(address), prefix.error());
    }
    CV_RETURN_IF_ERROR(
        tunnel_stack_->SetLocalPrefixes({*prefix, base::MustParsePrefix(kTunnelDNSPrefix)}));
  }
  if (signaling) return signaling->Rebind(*ip);
  return {};
}

base::Error Component::UpsertDatapathSignalingPeer(const msg::TunnelPeer& peer) {
  std::shared_ptr<datapath::Signaling> signaling = CurrentSignaling();
  if (!signaling) return {};
  const std::vector<std::string> allowed = peer.allowed_ips.value_or(std::vector<std::string>{});
  if (allowed.empty()) return base::Errorf("peer {} has no allowed IPs", peer.serial);
  CV_ASSIGN_OR_RETURN(base::Prefix prefix, base::ParsePrefix(allowed.front()));
  signaling->UpsertPeer(peer.serial, peer.name, prefix.Addr());
  return {};
}

void Component::UpdateSelectedRelayServersState(const std::vector<std::string>& hostnames) {
  wireguard::State state = State();
  std::vector<msg::RelayServer> selected;
  for (const std::string& hostname : hostnames) {
    if (!hostname.empty()) selected.push_back(ExportRelayServer(state.relay.topology, hostname));
  }
  if (state.relay.selected_servers == selected) return;
  state.relay.selected_servers = std::move(selected);
  SetState(std::move(state));
}

void Component::HandleSelectedRelayPathAvailabilityChanged(Shared& shared, bool available) {
  shared.selected_relay_path_available = available;
  if (!available) return;
  if (std::shared_ptr<Interface> iface = shared.tunnel_interface.Get()) {
    const std::size_t count = iface->TriggerImmediateKeepaliveForAllPeers();
    if (count > 0) {
      shared.log.Debugf(
          "Triggered immediate WireGuard keepalive for {} peer(s) after selected relay path "
          "recovery",
          count);
    }
  }
  if (std::shared_ptr<datapath::Signaling> signaling = shared.signaling.Get()) {
    signaling->RequestRestartAll();
  }
}

}  // namespace cv::component::wireguard
