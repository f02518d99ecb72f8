// Connectivity target views: the catalog with display labels and name aliases, the target list,
// the printed selection and the completion of target arguments.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cmd/corva/cmd/command.h"
#include "cmd/corva/cmd/spans.h"
#include "pkg/runtime/runshared/records/node_connectivity_view.h"

namespace cv::corva {

using TargetGroups = std::vector<runshared::ConnectivityTargetGroup>;

struct TargetCatalogEntry {
  std::string id;
  std::string label;
  std::vector<std::string> aliases;
  std::vector<std::string> peer_nodes;
  bool selectable = false;
};

struct TargetCatalog {
  std::vector<TargetCatalogEntry> entries;
  std::map<std::string, std::size_t> by_id;  // index into entries
};

TargetCatalog NewTargetCatalog(const TargetGroups& groups);

std::string FormatTargetDisplayName(std::string_view destination, std::string_view label,
                                    std::string_view id);
std::string TargetServiceLabel(const runshared::ConnectivityTarget& target);
std::string TargetDisplayLabel(const runshared::ConnectivityTarget& target);
// The label, the destination's name, the display name and the display label: trimmed, each once
// ignoring case.
std::vector<std::string> TargetNameAliases(const runshared::ConnectivityTarget& target);
Span ColorizeEffectiveTargetStatus(std::string_view status);

// The ID an argument names: an exact ID, else the one target with that alias ignoring case.
base::Result<std::string> ResolveTargetArgument(const std::string& argument,
                                                const TargetCatalog& catalog);

base::Error PrintTargetList(const Writer& out, const TargetGroups& groups,
                            const std::vector<std::string>& selected);
base::Error PrintTargetSelection(const Writer& out, const TargetGroups& groups,
                                 const std::vector<std::string>& selected);

enum class TargetFilter { kAll, kSelected, kUnselected };

// Candidates for a target argument of the snapshot's selectable targets.
Completions CompleteTargetIDs(const runshared::ConnectivitySnapshot& snapshot,
                              const std::vector<std::string>& args, const std::string& typed,
                              TargetFilter filter);

}  // namespace cv::corva
