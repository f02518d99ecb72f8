#include "cmd/corva/cmd/networks.h"

#include <cctype>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/output.h"
#include "cmd/corva/cmd/profiles.h"
#include "cmd/corva/cmd/state_words.h"
#include "cmd/corva/cmd/usage_error.h"
#include "cmd/corva/cmd/watch.h"
#include "pkg/utils/network_spec.h"
#include "pkg/utils/network_types.h"

namespace cv::corva {
namespace {

Spans Cell(std::string_view text) {
  return {Plain(base::TrimSpace(text).empty() ? "" : std::string(text))};
}

Spans LinesCell(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
  return Cell(text);
}

std::string DiscoveredNetworkKind(std::string_view kind, bool is_default) {
  std::string out;
  bool after_letter = false;
  for (char c : base::TrimSpace(kind)) {
    const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
    if (letter) {
      out += static_cast<char>(after_letter ? std::tolower(static_cast<unsigned char>(c))
                                            : std::toupper(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
    after_letter = letter;
  }
  return is_default ? out + " (default)" : out;
}

base::Error RenderNetworks(const Invocation& inv, const base::Context& ctx,
                           const std::string& profile_id) {
  bool discovered = inv.FlagSet("discovered");
  bool attached = inv.FlagSet("attached");
  if (!discovered && !attached) discovered = attached = true;
  if (discovered) {
    auto facts = API(inv).GetProfileDiscoveredNetworks(ctx, profile_id);
    if (!facts.ok()) return facts.error();
    CV_RETURN_IF_ERROR(inv.out.Write("Discovered Networks:\n"));
    CV_RETURN_IF_ERROR(PrintDiscoveredNetworks(inv.out, *facts));
  }
  if (attached) {
    auto networks = API(inv).GetProfileAttachedNetworks(ctx, profile_id);
    if (!networks.ok()) return networks.error();
    if (discovered) CV_RETURN_IF_ERROR(inv.out.Write("\n"));
    CV_RETURN_IF_ERROR(inv.out.Write("Attached Networks:\n"));
    CV_RETURN_IF_ERROR(PrintAttachedNetworks(inv.out, *networks));
  }
  return {};
}

base::Error RunNetworkList(Invocation& inv) {
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  return RunWatchableView(inv.ctx, inv.out, inv.FlagSet("watch"), [&](const base::Context& ctx) {
    return RenderNetworks(inv, ctx, profile->id);
  });
}

base::Error RunNetworkAttach(Invocation& inv) {
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  const std::string& arg = inv.args[0];
  auto spec = utils::ParseNetworkSpec(arg, false, false, false, false, true);
  if (!spec.ok()) {
    return NewUsageError("invalid attached network interface {}: {}", base::Quote(arg),
                         spec.error());
  }
  const std::string type = utils::NormalizeNetworkType(inv.FlagText("type"));
  if (!type.empty() && !utils::IsValidNetworkType(type)) {
    return NewUsageError("unsupported network type {}", base::Quote(type));
  }
  const std::string name(base::TrimSpace(inv.FlagText("name")));
  CV_RETURN_IF_ERROR(
      API(inv).AttachProfileNetwork(inv.ctx, profile->id, spec->if_name, type, name,
                                    std::string(runshared::kAttachedNetworkSourceUser)));
  return inv.out.Write(SanitizedLine(
      fmt::format("Attached network interface {} to corva {}.", spec->if_name, profile->name)));
}

base::Error RunNetworkDetach(Invocation& inv) {
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  auto networks = API(inv).GetProfileAttachedNetworks(inv.ctx, profile->id);
  if (!networks.ok()) return networks.error();
  const std::string& arg = inv.args[0];
  for (const runshared::AttachedNetwork& network : *networks) {
    if (network.id != arg && network.if_name != arg) continue;
    CV_RETURN_IF_ERROR(API(inv).DetachProfileNetwork(inv.ctx, profile->id, network.id));
    return inv.out.Write(
        SanitizedLine(fmt::format("Detached network {} from corva {}.", arg, profile->name)));
  }
  return base::Errorf("network {} not found for corva {}", arg, profile->name);
}

Completions CompleteCurrentAttachedNetworks(Invocation& inv, const std::vector<std::string>& args,
                                            const std::string& typed) {
  if (!args.empty()) return {};
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return Completions{{}, true};
  auto networks = API(inv).GetProfileAttachedNetworks(inv.ctx, profile->id);
  if (!networks.ok()) return Completions{{}, true};
  Completions out;
  std::set<std::string> seen;
  for (const runshared::AttachedNetwork& n : *networks) {
    const std::string& described = base::TrimSpace(n.name).empty() ? n.if_name : n.name;
    AppendCompletionValue(out.values, seen, n.id, described, typed);
    AppendCompletionValue(out.values, seen, n.if_name, n.id, typed);
  }
  return out;
}

}  // namespace

base::Error PrintDiscoveredNetworks(const Writer& out,
                                    const runshared::DiscoveredNetworkFacts& facts) {
  if (!facts.interfaces || facts.interfaces->empty()) return out.Write("No discovered networks.\n");
  Table table;
  table.headers = {"Interface Name", "Status", "Kind", "Addresses", "Gateways", "Rx", "Tx"};
  table.header_align = {Align::kLeft, Align::kLeft,  Align::kLeft, Align::kLeft,
                        Align::kLeft, Align::kRight, Align::kRight};
  table.cell_align = table.header_align;
  for (const runshared::DiscoveredInterface& i : *facts.interfaces) {
    std::vector<std::string> gateways;
    for (const runshared::DiscoveredGateway& g : i.gateways) {
      gateways.push_back(g.hardware_addr.empty() ? g.address
                                                 : g.address + " (" + g.hardware_addr + ")");
    }
    table.rows.push_back({
        Cell(i.name),
        {i.is_running ? Span{"Up", Color::kGreen} : Span{"Down", Color::kYellow}},
        Cell(DiscoveredNetworkKind(i.kind, i.name == facts.default_route.interface_name)),
        LinesCell(i.addresses),
        LinesCell(gateways),
        Cell(ThroughputString(i.metrics.rx_bps)),
        Cell(ThroughputString(i.metrics.tx_bps)),
    });
  }
  return WriteTable(out, table);
}

base::Error PrintAttachedNetworks(const Writer& out,
                                  const std::vector<runshared::AttachedNetwork>& networks) {
  if (networks.empty()) return out.Write("No attached networks.\n");
  Table table;
  table.headers = {"Interface Name", "Network Address", "Type", "Source", "ID"};
  table.header_align = {Align::kLeft, Align::kLeft, Align::kLeft, Align::kLeft, Align::kLeft};
  for (const runshared::AttachedNetwork& n : networks) {
    table.rows.push_back(
        {Cell(n.if_name), LinesCell(n.net_addresses), Cell(n.type), Cell(n.source), Cell(n.id)});
  }
  return WriteTable(out, table);
}

Command NetworkCommand() {
  Command list;
  list.use = "list";
  list.short_help = "Show attached and/or discovered networks for the current corva";
  list.long_help =
      "Show attached and/or discovered networks for the current corva.\n\nUse --watch to "
      "refresh once a second until aborted.";
  list.args = NoArgs();
  list.flags = {FlagSpec{"discovered", FlagKind::kSwitch, "", "Show discovered networks"},
                FlagSpec{"attached", FlagKind::kSwitch, "", "Show attached networks"}, WatchFlag()};
  list.run = RunNetworkList;

  Command attach;
  attach.use = "attach IFNAME";
  attach.short_help = "Attach a network to the current corva";
  attach.long_help = "Attach a network interface to the current corva.";
  attach.args = ExactArgs(1);
  attach.flags = {
      FlagSpec{"type", FlagKind::kText, "",
               "Optional network type: joined-lan, served-lan, wan, joined-wlan, served-wlan, "
               "mobile, vpn, dmz, host, unknown, other, internet, service (aliases: "
               "lan=joined-lan, wlan=joined-wlan)"},
      FlagSpec{"name", FlagKind::kText, "", "Optional network name"}};
  attach.run = RunNetworkAttach;

  Command detach;
  detach.use = "detach ATTACHMENT";
  detach.short_help = "Detach a network from the current corva";
  detach.long_help =
      "Detach a network from the current corva by attached-network ID or interface name.";
  detach.args = ExactArgs(1);
  detach.run = RunNetworkDetach;
  detach.complete = CompleteCurrentAttachedNetworks;

  Command network;
  network.use = "network";
  network.aliases = {"net"};
  network.group = "network";
  network.short_help = "Show network information for the current corva";
  network.children = {std::move(list), std::move(attach), std::move(detach)};
  return network;
}

}  // namespace cv::corva
