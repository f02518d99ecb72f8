// The projections behind the attachedNetworks sections of the report and the status: one entry
// per IPv4 network of an attached interface (the interface whose name comes first wins a network
// several carry), one per attached interface without a network, and for the status the manifest's
// networks of this node that eligible host interfaces carry.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/msg/report.h"
#include "pkg/runtime/runshared/records/network_records.h"

namespace cv::component::network {

struct ProjectedAttachment {
  std::string network_id;
  std::string address;
  std::string if_name;
  std::string gw_mac;
  std::string name;
  std::string type;
  std::optional<msg::AttachedNetworkDNSFacts> dns;
  runshared::NetworkMetrics metrics;
};

struct DuplicatePrefixSelection {
  std::string prefix;
  std::vector<std::string> candidates;
  std::string selected;
  std::vector<std::string> skipped;
};

struct AttachmentProjection {
  std::vector<ProjectedAttachment> entries;
  std::vector<DuplicatePrefixSelection> duplicates;
};

// A network of this node in the manifest: its id and normalised addresses.
struct ManifestNetwork {
  std::string id;
  std::vector<std::string> addresses;
};

// Prefix texts by address, then length; texts that do not parse in byte order.
int ComparePrefixStrings(const std::string& a, const std::string& b);

std::optional<msg::AttachedNetworkDNSFacts> MapDNSFactsForReport(
    const runshared::LocalNetworkDNSFacts* facts);

AttachmentProjection BuildAttachmentProjection(
    const std::vector<runshared::AttachedNetwork>& attached,
    const runshared::DiscoveredNetworkFacts& discovered,
    const std::vector<runshared::LocalNetworkFacts>& local_facts);

bool IsEligibleManifestStatusInterface(const runshared::DiscoveredInterface& interface);

std::vector<ProjectedAttachment> BuildManifestStatusProjection(
    const std::vector<ManifestNetwork>& networks,
    const runshared::DiscoveredNetworkFacts& discovered);

}  // namespace cv::component::network
