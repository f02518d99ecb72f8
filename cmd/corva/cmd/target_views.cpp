#include "cmd/corva/cmd/target_views.h"

#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/corva/cmd/output.h"
#include "cmd/corva/cmd/usage_error.h"

namespace cv::corva {
namespace {

using runshared::ConnectivityTarget;
using runshared::ConnectivityTrafficSelector;

std::string Trim(std::string_view text) { return std::string(base::TrimSpace(text)); }

std::string Lower(std::string_view text) { return base::ToLower(text); }

std::vector<std::string> SortedUnique(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::vector<std::string> CompactSelectorValues(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    if (std::string t = Trim(v); !t.empty()) out.push_back(std::move(t));
  }
  return SortedUnique(std::move(out));
}

std::string Join(const std::vector<std::string>& values, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += separator;
    out += values[i];
  }
  return out;
}

bool SelectorIsUnrestricted(const ConnectivityTrafficSelector& s) {
  return s.service_ids.empty() && base::TrimSpace(s.protocol).empty() && s.source_ports.empty() &&
         s.destination_ports.empty();
}

std::string FormatPorts(const std::vector<std::string>& ports, const std::string& protocol) {
  std::vector<std::string> parts;
  for (const std::string& port : ports)
    parts.push_back(protocol.empty() ? port : port + "/" + protocol);
  return Join(parts, ", ");
}

// The default service endpoints: a service alone names its usual port.
bool UsesDefaultEndpoint(const std::vector<std::string>& services, const std::string& protocol,
                         const std::vector<std::string>& ports) {
  if (services.size() != 1 || ports.size() != 1) return false;
  static const std::map<std::string, std::pair<std::string, std::string>> kDefaults = {
      {"http", {"tcp", "80"}}, {"https", {"tcp", "443"}}};
  const auto it = kDefaults.find(Lower(services[0]));
  return it != kDefaults.end() && ports[0] == it->second.second &&
         (protocol.empty() || protocol == it->second.first);
}

std::string SelectorLabel(const ConnectivityTrafficSelector& s) {
  const std::vector<std::string> services = CompactSelectorValues(s.service_ids);
  const std::vector<std::string> sources = CompactSelectorValues(s.source_ports);
  const std::vector<std::string> destinations = CompactSelectorValues(s.destination_ports);
  const std::string protocol = Lower(base::TrimSpace(s.protocol));
  std::vector<std::string> parts;
  if (!services.empty()) parts.push_back(Join(services, ", "));
  if (!sources.empty()) parts.push_back("src " + FormatPorts(sources, protocol));
  if (!destinations.empty() && !UsesDefaultEndpoint(services, protocol, destinations)) {
    parts.push_back((sources.empty() ? "" : "dst ") + FormatPorts(destinations, protocol));
  }
  if (services.empty() && sources.empty() && destinations.empty() && !protocol.empty()) {
    parts.push_back(protocol);
  }
  return Join(parts, " ");
}

std::string DisplayName(const ConnectivityTarget& t) {
  return FormatTargetDisplayName(t.dst.type + ":" + t.dst.id, t.label, t.id);
}

std::string PeerNodeName(const runshared::NodeRef& node) {
  if (std::string name = Trim(node.name); !name.empty()) return name;
  if (std::string fqdn = Trim(node.fqdn); !fqdn.empty()) return fqdn;
  return Trim(node.serial);
}

void AppendAliases(std::vector<std::string>& aliases, const ConnectivityTarget& t) {
  for (const std::string& candidate :
       {t.label, t.dst.name, DisplayName(t), TargetDisplayLabel(t)}) {
    const std::string alias = Trim(candidate);
    if (alias.empty()) continue;
    const bool seen = std::any_of(aliases.begin(), aliases.end(),
                                  [&](const std::string& a) { return base::EqualFold(a, alias); });
    if (!seen) aliases.push_back(alias);
  }
}

std::string SortLabel(const ConnectivityTarget& t) {
  if (std::string label = Trim(t.label); !label.empty()) return label;
  if (!t.dst.type.empty() && !t.dst.id.empty()) return t.dst.type + ":" + t.dst.id;
  return t.id;
}

std::string ModeLabel(const std::vector<std::string>& classes) {
  const bool permanent = std::find(classes.begin(), classes.end(), "permanent") != classes.end();
  const bool selectable = std::find(classes.begin(), classes.end(), "selectable") != classes.end();
  if (permanent && selectable) return "Mixed";
  if (permanent) return "Permanent";
  if (selectable) return "Selectable";
  return "Unknown";
}

struct ListPeer {
  std::string id;
  std::string name;
  std::string status;
};

struct ListRow {
  std::string id;
  std::string label;
  std::string sort_label;
  std::vector<std::string> addresses;
  std::vector<ListPeer> peers;
  std::vector<std::string> classes;
};

std::vector<ListRow> ListRows(const TargetGroups& groups) {
  std::vector<ListRow> rows;
  std::map<std::string, std::size_t> index;
  for (const auto& group : groups) {
    const std::string node_name = PeerNodeName(group.node);
    const std::string serial = Trim(group.node.serial);
    const std::string key = serial.empty() ? node_name : serial;
    for (const ConnectivityTarget& t : group.targets) {
      auto [it, added] = index.emplace(t.id, rows.size());
      if (added) rows.push_back(ListRow{t.id, TargetDisplayLabel(t), SortLabel(t), {}, {}, {}});
      ListRow& row = rows[it->second];
      for (const auto& route : t.routes) {
        if (std::string ip = Trim(route.allowed_ip); !ip.empty()) row.addresses.push_back(ip);
      }
      for (const std::string& c : t.connectivity_classes) {
        if (std::find(row.classes.begin(), row.classes.end(), c) == row.classes.end()) {
          row.classes.push_back(c);
        }
      }
      auto peer = std::find_if(row.peers.begin(), row.peers.end(),
                               [&](const ListPeer& p) { return p.id == key; });
      if (peer != row.peers.end()) {
        peer->status = t.effective_status;
      } else {
        row.peers.push_back(ListPeer{key, node_name, t.effective_status});
      }
    }
  }
  for (ListRow& row : rows) {
    row.addresses = SortedUnique(std::move(row.addresses));
    std::sort(row.peers.begin(), row.peers.end(), [](const ListPeer& a, const ListPeer& b) {
      return std::make_tuple(Lower(a.name), a.name, a.id) <
             std::make_tuple(Lower(b.name), b.name, b.id);
    });
  }
  std::sort(rows.begin(), rows.end(), [](const ListRow& a, const ListRow& b) {
    return std::make_tuple(Lower(a.sort_label), a.sort_label, Lower(a.label), a.label, a.id) <
           std::make_tuple(Lower(b.sort_label), b.sort_label, Lower(b.label), b.label, b.id);
  });
  return rows;
}

Spans Lines(const std::vector<Span>& lines) {
  Spans out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back(Plain("\n"));
    out.push_back(lines[i]);
  }
  return out;
}

}  // namespace

std::string FormatTargetDisplayName(std::string_view destination, std::string_view label,
                                    std::string_view id) {
  const std::string text = Trim(destination);
  const std::string name = Trim(label);
  const std::size_t colon = text.find(':');
  const bool has_colon = colon != std::string::npos;
  const std::string prefix = Trim(has_colon ? text.substr(0, colon) : text);
  const std::string rest = has_colon ? Trim(text.substr(colon + 1)) : "";
  if (!name.empty()) return has_colon && !prefix.empty() ? prefix + ":" + name : name;
  if (has_colon && !prefix.empty() && !rest.empty()) return prefix + ":" + rest;
  return Trim(id);
}

std::string TargetServiceLabel(const ConnectivityTarget& target) {
  std::vector<std::string> labels;
  for (const auto& route : target.routes) {
    if (SelectorIsUnrestricted(route.traffic_selector)) return "";
    if (std::string label = SelectorLabel(route.traffic_selector); !label.empty()) {
      labels.push_back(std::move(label));
    }
  }
  return Join(SortedUnique(std::move(labels)), "; ");
}

std::string TargetDisplayLabel(const ConnectivityTarget& target) {
  const std::string service = TargetServiceLabel(target);
  return DisplayName(target) + (service.empty() ? "" : " (" + service + ")");
}

Span ColorizeEffectiveTargetStatus(std::string_view status) {
  static const std::map<std::string_view, Span> kWords = {
      {"active", {"Active", Color::kGreen}},
      {"available", {"Available", Color::kGreen}},
      {"blocked", {"Blocked", Color::kYellow}},
      {"partial", {"Partial", Color::kYellow}},
      {"unavailable", {"Unavailable", Color::kYellow}},
      {"inactive", {"Inactive", Color::kWhite}},
      {"unverified", {"Unverified", Color::kRed}},
      {"unknown", {"Unknown", Color::kNone}},
  };
  const auto it = kWords.find(status);
  return it != kWords.end() ? it->second : Plain(std::string(status));
}

std::vector<std::string> TargetNameAliases(const ConnectivityTarget& target) {
  std::vector<std::string> aliases;
  AppendAliases(aliases, target);
  return aliases;
}

TargetCatalog NewTargetCatalog(const TargetGroups& groups) {
  TargetCatalog catalog;
  for (const auto& group : groups) {
    const std::string node_name = PeerNodeName(group.node);
    for (const ConnectivityTarget& t : group.targets) {
      auto [it, added] = catalog.by_id.emplace(t.id, catalog.entries.size());
      if (added)
        catalog.entries.push_back(TargetCatalogEntry{t.id, TargetDisplayLabel(t), {}, {}, false});
      TargetCatalogEntry& entry = catalog.entries[it->second];
      const auto& classes = t.connectivity_classes;
      if (std::find(classes.begin(), classes.end(), "selectable") != classes.end()) {
        entry.selectable = true;
      }
      AppendAliases(entry.aliases, t);
      if (!node_name.empty() && std::find(entry.peer_nodes.begin(), entry.peer_nodes.end(),
                                          node_name) == entry.peer_nodes.end()) {
        entry.peer_nodes.push_back(node_name);
      }
    }
  }
  return catalog;
}

base::Result<std::string> ResolveTargetArgument(const std::string& argument,
                                                const TargetCatalog& catalog) {
  const std::string wanted = Trim(argument);
  if (catalog.by_id.count(wanted) != 0) return wanted;
  std::vector<std::string> ids;
  for (const TargetCatalogEntry& entry : catalog.entries) {
    const bool named =
        std::any_of(entry.aliases.begin(), entry.aliases.end(),
                    [&](const std::string& a) { return base::EqualFold(a, wanted); });
    if (named) ids.push_back(entry.id);
  }
  if (ids.size() == 1) return ids.front();
  if (ids.empty()) {
    return NewUsageError("target {} not found; use an exact target name or ID",
                         base::Quote(wanted));
  }
  return NewUsageError("target name {} is ambiguous; use a target ID", base::Quote(wanted));
}

base::Error PrintTargetList(const Writer& out, const TargetGroups& groups,
                            const std::vector<std::string>& selected) {
  const std::vector<ListRow> rows = ListRows(groups);
  if (rows.empty()) return out.Write("No targets.\n");
  Table table;
  table.headers = {"Selected", "Target", "Mode", "Status", "Peer Nodes", "Addresses", "ID"};
  table.header_align = {Align::kCenter, Align::kLeft, Align::kLeft, Align::kLeft,
                        Align::kLeft,   Align::kLeft, Align::kLeft};
  table.cell_align = table.header_align;
  for (const ListRow& row : rows) {
    const bool is_selected = std::find(selected.begin(), selected.end(), row.id) != selected.end();
    std::vector<Span> statuses, names, addresses;
    for (const ListPeer& peer : row.peers) {
      statuses.push_back(ColorizeEffectiveTargetStatus(peer.status));
      names.push_back(Plain(peer.name));
    }
    for (const std::string& address : row.addresses) addresses.push_back(Plain(address));
    table.rows.push_back({{Plain(is_selected ? "*" : "")},
                          {Plain(row.label)},
                          {Plain(ModeLabel(row.classes))},
                          Lines(statuses),
                          Lines(names),
                          Lines(addresses),
                          {Plain(row.id)}});
  }
  return WriteTable(out, table);
}

base::Error PrintTargetSelection(const Writer& out, const TargetGroups& groups,
                                 const std::vector<std::string>& selected) {
  if (selected.empty()) return out.Write("No targets selected.\n");
  const TargetCatalog catalog = NewTargetCatalog(groups);
  Table table;
  table.headers = {"Order", "Target", "ID"};
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const auto it = catalog.by_id.find(selected[i]);
    std::string label = it != catalog.by_id.end() ? catalog.entries[it->second].label : "";
    if (label.empty()) label = selected[i];
    table.rows.push_back({{Plain(std::to_string(i + 1))}, {Plain(label)}, {Plain(selected[i])}});
  }
  return WriteTable(out, table);
}

Completions CompleteTargetIDs(const runshared::ConnectivitySnapshot& snapshot,
                              const std::vector<std::string>& args, const std::string& typed,
                              TargetFilter filter) {
  const TargetCatalog catalog = NewTargetCatalog(snapshot.target_groups);
  const auto& ids = snapshot.selection.selected_target_ids;
  const std::set<std::string> selected(ids.begin(), ids.end());
  std::set<std::string> used;
  for (const std::string& arg : args) {
    if (auto id = ResolveTargetArgument(arg, catalog); id.ok()) used.insert(*id);
  }
  std::map<std::string, int> label_count;
  for (const TargetCatalogEntry& entry : catalog.entries) {
    if (entry.selectable) ++label_count[Lower(Trim(entry.label))];
  }
  const std::string prefix = Lower(typed);
  const auto starts = [&](const std::string& text) { return Lower(text).rfind(prefix, 0) == 0; };
  Completions out;
  for (const TargetCatalogEntry& entry : catalog.entries) {
    if (!entry.selectable || used.count(entry.id) != 0) continue;
    const bool is_selected = selected.count(entry.id) != 0;
    if ((filter == TargetFilter::kSelected && !is_selected) ||
        (filter == TargetFilter::kUnselected && is_selected)) {
      continue;
    }
    std::string description = entry.label;
    if (!entry.peer_nodes.empty()) description += " (" + Join(entry.peer_nodes, ", ") + ")";
    if (starts(entry.id)) out.values.push_back(entry.id + "\t" + description);
    const std::string label = Trim(entry.label);
    if (!label.empty() && label_count[Lower(label)] == 1 && catalog.by_id.count(label) == 0 &&
        starts(label)) {
      out.values.push_back(label + "\t" + entry.id);
    }
  }
  return out;
}

}  // namespace cv::corva
