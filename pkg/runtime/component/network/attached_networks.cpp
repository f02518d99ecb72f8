// Attached networks: attach, detach and list, the persisted list and the start's cleaning and
// re-attachment of the stored networks.
#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/runtime/component/network/component.h"
#include "pkg/runtime/component/network/discovered_prefixes.h"
#include "pkg/runtime/runshared/services/errors.h"
#include "pkg/utils/net_addrs.h"
#include "pkg/utils/network_spec.h"
#include "pkg/utils/network_types.h"

namespace cv::component::network {
namespace {

// A stored entry's addresses: its own list, else the texts of its resolved entries.
std::vector<std::string> ReportNetAddresses(const runshared::NetworkConfig& network) {
  std::vector<std::string> texts = network.net_addresses;
  if (texts.empty()) {
    for (const std::shared_ptr<runshared::NetworkResolved>& resolved : network.resolved) {
      if (resolved && !resolved->net_address.empty()) texts.push_back(resolved->net_address);
    }
  }
  if (texts.empty()) return {};
  base::Result<utils::NetAddrs> addrs = utils::NewNetAddrs(texts);
  return addrs.ok() ? addrs->Strings() : std::vector<std::string>{};
}

bool IsBlank(std::string_view text) { return base::TrimSpace(text).empty(); }

}  // namespace

std::string BuildAttachedNetworkId(const utils::BaseXEncoding& encoder,
                                   const std::string& if_name) {
  const std::string key = if_name + "|";
  return encoder.EncodeToString(
      std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
}

void Component::PublishNetworkChangedLocked() {
  ++snapshot_generation_;
  for (const auto& [id, queue] : subscriber_channels_) queue->TrySend({});
}

base::Error Component::AttachNetwork(const std::string& if_name, const std::string& network_type,
                                     const std::string& name,
                                     const runshared::AttachedNetworkSource& source) {
  const std::string type = utils::NormalizeNetworkType(network_type);
  if (!type.empty() && !utils::IsValidNetworkType(type)) {
    return base::Errorf("unsupported network type {}", base::Quote(type));
  }
  const std::string trimmed_name(base::TrimSpace(name));
  {
    base::MutexLock lock(mu_);
    base::Result<utils::NetworkSpec> spec =
        utils::ParseNetworkSpec(if_name, false, false, false, false, true);
    if (!spec.ok()) return spec.error();
    const std::string interface_name(base::TrimSpace(spec->if_name));
    for (const std::shared_ptr<runshared::AttachedNetwork>& attached : attached_networks_) {
      if (attached->if_name == interface_name) return runshared::ErrNetworkAlreadyAttached;
    }
    attached_networks_.push_back(std::make_shared<runshared::AttachedNetwork>(
        runshared::AttachedNetwork{.id = BuildAttachedNetworkId(base58_encoder_, interface_name),
                                   .name = trimmed_name,
                                   .type = type,
                                   .if_name = interface_name,
                                   .net_addresses = {},
                                   .source = source}));
    PublishNetworkChangedLocked();
  }
  UpdateResolvedNetworkState();
  return {};
}

base::Error Component::DetachNetwork(const std::string& id) {
  {
    base::MutexLock lock(mu_);
    auto it = std::ranges::find_if(attached_networks_, [&](const auto& n) { return n->id == id; });
    if (it == attached_networks_.end()) return runshared::ErrNetworkNotFound;
    attached_networks_.erase(it);
    PublishNetworkChangedLocked();
  }
  UpdateResolvedNetworkState();
  return {};
}

std::vector<runshared::AttachedNetwork> Component::GetAttachedNetworks() const {
  base::ReaderLock lock(mu_);
  std::vector<runshared::AttachedNetwork> out;
  out.reserve(attached_networks_.size());
  for (const std::shared_ptr<runshared::AttachedNetwork>& attached : attached_networks_) {
    out.push_back(*attached);
  }
  return out;
}

network::State Component::AttachedNetworksResolved() const {
  base::ReaderLock lock(mu_);
  if (attached_networks_.empty()) return {};
  const auto index = IndexDiscoveredPrefixes(discovered_facts_);
  std::vector<std::shared_ptr<runshared::NetworkConfig>> networks;
  for (const std::shared_ptr<runshared::AttachedNetwork>& attached : attached_networks_) {
    auto config = std::make_shared<runshared::NetworkConfig>();
    config->name = attached->name;
    config->if_name = attached->if_name;
    config->type = attached->type;
    config->source = attached->source;
    if (auto it = index.find(attached->if_name); it != index.end() && !it->second.empty()) {
      std::vector<std::string> texts;
      for (const DiscoveredPrefix& prefix : it->second) texts.push_back(prefix.net_address);
      if (base::Result<utils::NetAddrs> addrs = utils::NewNetAddrs(texts); addrs.ok()) {
        config->net_addresses = addrs->Strings();
      }
      for (const std::string& text : config->net_addresses) {
        auto found = std::ranges::find(it->second, text, &DiscoveredPrefix::net_address);
        if (found == it->second.end()) continue;
        config->resolved.push_back(std::make_shared<runshared::NetworkResolved>(
            runshared::NetworkResolved{found->if_name, found->net_address, found->gw_mac}));
      }
    }
    networks.push_back(std::move(config));
  }
  return {std::move(networks)};
}

bool Component::UpdateResolvedNetworkState() {
  base::MutexLock persistence(persistence_mu_);
  const network::State loaded = LoadState();
  network::State built = AttachedNetworksResolved();
  if (before_state_store_) before_state_store_();
  if (EqualState(loaded, built)) return false;
  SetState(std::move(built));
  return true;
}

void Component::RestoreState() {
  base::MutexLock persistence(persistence_mu_);
  SetState(ComponentBase::State());
}

std::vector<std::shared_ptr<runshared::NetworkConfig>> Component::RemoveLegacyCIDRAttachments(
    std::vector<std::shared_ptr<runshared::NetworkConfig>> networks) {
  std::vector<std::shared_ptr<runshared::NetworkConfig>> kept;
  bool removed = false;
  for (std::shared_ptr<runshared::NetworkConfig>& network : networks) {
    if (network && network->source == runshared::kAttachedNetworkSourceUser &&
        IsBlank(network->if_name)) {
      if (std::vector<std::string> addresses = ReportNetAddresses(*network); !addresses.empty()) {
        log().Warnf("Removing legacy CIDR-only attached network from persisted state: {}",
                    fmt::join(addresses, ","));
        removed = true;
        continue;
      }
    }
    kept.push_back(std::move(network));
  }
  if (removed) {
    base::MutexLock persistence(persistence_mu_);
    SetState(network::State{kept});
  }
  return kept;
}

void Component::AttachUserNetworks(
    const std::vector<std::shared_ptr<runshared::NetworkConfig>>& networks) {
  for (const std::shared_ptr<runshared::NetworkConfig>& network : networks) {
    if (!network || network->source != runshared::kAttachedNetworkSourceUser ||
        IsBlank(network->if_name)) {
      continue;
    }
    const std::string if_name(base::TrimSpace(network->if_name));
    if (base::Error err = AttachNetwork(if_name, network->type, network->name,
                                        std::string(runshared::kAttachedNetworkSourceUser))) {
      log().Errorf("failed to attach network interface {}: {}", if_name, err);
    }
  }
}

void Component::AttachStartupNetworks() {
  for (const system::AttachedNetworkConfig& network : context().system_cfg.attached_networks) {
    if (base::Error err = AttachNetwork(network.if_name, network.type, network.name,
                                        std::string(runshared::kAttachedNetworkSourceStartup))) {
      log().Errorf("failed to attach startup network interface {}: {}", network.if_name, err);
    }
  }
}

}  // namespace cv::component::network
