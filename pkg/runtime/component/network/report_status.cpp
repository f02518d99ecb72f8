// The attachedNetworks sections of the report and the status.
#include <fmt/format.h>

#include <vector>

#include "base/mutex.h"
#include "pkg/runtime/component/network/component.h"
#include "pkg/runtime/component/network/projection.h"
#include "pkg/runtime/runshared/services/security_service.h"
#include "pkg/security/manifest.h"
#include "pkg/security/network.h"
#include "pkg/security/node.h"

namespace cv::component::network {
namespace {

struct ProjectionInput {
  bool discovery_complete = false;
  std::vector<runshared::AttachedNetwork> attached;
  runshared::DiscoveredNetworkFacts discovered;
  std::vector<runshared::LocalNetworkFacts> local_facts;
};

std::vector<ManifestNetwork> ThisNodeNetworks(const security::Manifest* manifest) {
  std::vector<ManifestNetwork> out;
  if (manifest == nullptr || manifest->this_node() == nullptr) return out;
  for (const auto& [id, network] : manifest->this_node()->networks_by_id) {
    if (network != nullptr) out.push_back({id, network->NormalizedAddresses()});
  }
  return out;
}

msg::AttachedNetworkStatus StatusOf(const ProjectedAttachment& entry) {
  return {entry.network_id, entry.if_name,          entry.address,
          entry.gw_mac,     entry.metrics.is_if_up, {entry.metrics.rx_bps, entry.metrics.tx_bps}};
}

}  // namespace

void Component::GetReport(msg::Report& report) {
  CollectAndStoreLocalFacts();
  ProjectionInput input;
  {
    base::ReaderLock lock(mu_);
    input.discovery_complete = discovery_complete_;
    if (!input.discovery_complete) return;
    for (const auto& attached : attached_networks_) input.attached.push_back(*attached);
    input.discovered = discovered_facts_;
    input.local_facts = local_facts_;
  }
  AttachmentProjection projection =
      BuildAttachmentProjection(input.attached, input.discovered, input.local_facts);
  for (const DuplicatePrefixSelection& duplicate : projection.duplicates) {
    log().Warnf(
        "Attached network prefix is present on multiple configured interfaces: prefix={} "
        "candidates={} selected={} skipped={}",
        duplicate.prefix, fmt::join(duplicate.candidates, ","), duplicate.selected,
        fmt::join(duplicate.skipped, ","));
  }
  std::vector<msg::AttachedNetworkReported>& section = report.attached_networks.emplace();
  for (ProjectedAttachment& entry : projection.entries) {
    msg::AttachedNetworkReported reported;
    reported.if_name = entry.if_name;
    if (!entry.address.empty()) {
      reported.address = entry.address;
      reported.gw_mac = entry.gw_mac;
      reported.name = entry.name;
      reported.type = entry.type;
      reported.dns = std::move(entry.dns);
    }
    section.push_back(std::move(reported));
  }
  log().Debugf("Network report: emitted {} attached network entries", section.size());
}

void Component::GetStatus(msg::Status& status) {
  ProjectionInput input;
  {
    base::ReaderLock lock(mu_);
    input.discovery_complete = discovery_complete_;
    if (!input.discovery_complete) return;
    for (const auto& attached : attached_networks_) input.attached.push_back(*attached);
    input.discovered = discovered_facts_;
  }
  std::vector<ProjectedAttachment> entries =
      BuildAttachmentProjection(input.attached, input.discovered, {}).entries;
  if (std::shared_ptr<runshared::SecurityService> security = context().security.Get()) {
    const runshared::SecurityManifestSnapshot snapshot = security->GetManifestSnapshot();
    for (ProjectedAttachment& entry : BuildManifestStatusProjection(
             ThisNodeNetworks(snapshot.manifest.get()), input.discovered)) {
      entries.push_back(std::move(entry));
    }
  }
  std::vector<msg::AttachedNetworkStatus>& section = status.attached_networks.emplace();
  for (const ProjectedAttachment& entry : entries) section.push_back(StatusOf(entry));
}

}  // namespace cv::component::network
