#include "cmd/corva/cmd/security.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/output.h"
#include "cmd/corva/cmd/profiles.h"
#include "cmd/corva/cmd/state_words.h"
#include "cmd/corva/cmd/target_views.h"
#include "cmd/corva/cmd/view_cells.h"
#include "cmd/corva/cmd/watch.h"

namespace cv::corva {
namespace {

using runshared::SecurityRoute;
using runshared::SecurityRouteService;

struct RouteStatusWord {
  std::string_view status;
  std::string_view shown;
  Color color;
};

constexpr std::array kRouteStatusWords{
    RouteStatusWord{"active", "Active", Color::kGreen},
    RouteStatusWord{"permanent", "Permanent", Color::kGreen},
    RouteStatusWord{"available", "Available", Color::kBlue},
    RouteStatusWord{"blocked", "Blocked", Color::kYellow},
    RouteStatusWord{"unavailable", "Unavailable", Color::kYellow},
    RouteStatusWord{"inactive", "Inactive", Color::kWhite},
    RouteStatusWord{"unverified", "Unverified", Color::kRed},
    RouteStatusWord{"unknown", "Unknown", Color::kNone},
};

std::string TrimmedText(std::string_view text) { return std::string(base::TrimSpace(text)); }

std::string LowerTrimmed(std::string_view text) { return base::ToLower(base::TrimSpace(text)); }

std::string WithScheme(const std::string& scheme, const std::string& subject) {
  return scheme.empty() ? subject : scheme + "://" + subject;
}

std::string EndpointServices(const std::string& subject,
                             const std::vector<SecurityRouteService>& services) {
  std::vector<std::string> lines;
  for (const SecurityRouteService& service : services) {
    std::string scheme = TrimmedText(service.id);
    if (scheme.empty()) scheme = LowerTrimmed(service.protocol);
    std::string line = WithScheme(scheme, subject);
    if (service.port != 0) line += fmt::format(":{}", service.port);
    lines.push_back(std::move(line));
  }
  return JoinTexts(lines, "\n");
}

std::string SelectorEndpoint(const std::string& subject, const std::vector<std::string>& ids,
                             std::string_view protocol, const std::vector<std::string>& ports) {
  const std::string scheme = ids.empty() ? LowerTrimmed(protocol) : JoinTexts(ids, ",");
  std::string text = WithScheme(scheme, subject);
  if (!ports.empty()) text += ":" + JoinTexts(ports, ",");
  return text;
}

// A box table whose first column is right-aligned; every header centred.
Table IndexedTable(std::vector<std::string> headers) {
  Table table;
  table.header_align.assign(headers.size(), Align::kCenter);
  table.cell_align.assign(headers.size(), Align::kLeft);
  table.cell_align[0] = Align::kRight;
  table.headers = std::move(headers);
  return table;
}

base::Error PrintSecurityRouteTableTo(const Writer& out, std::string_view title,
                                      const std::vector<const SecurityRoute*>& routes) {
  CV_RETURN_IF_ERROR(out.Write(std::string(title) + "\n"));
  Table table =
      IndexedTable({"Route #", "Status", "Source", "Destination", "Selectable Target", "Policies"});
  for (const SecurityRoute* route : routes) {
    table.rows.push_back({{Plain(std::to_string(route->index))},
                          {ColorizeEffectiveRouteStatus(EffectiveRouteStatus(*route))},
                          TextCell(FormatSecurityRouteSource(*route)),
                          TextCell(FormatSecurityRouteDestination(*route)),
                          TextCell(FormatSecurityRouteTarget(*route)),
                          TextCell(FormatSecurityRoutePolicyRefs(route->policy_refs))});
  }
  return WriteTable(out, table);
}

base::Error RunSecurityPolicies(Invocation& inv) {
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  return RunWatchableView(inv.ctx, inv.out, inv.FlagSet("watch"), [&](const base::Context& ctx) {
    auto snapshot = API(inv).GetProfileSecurityPolicies(ctx, profile->id);
    if (!snapshot.ok()) return snapshot.error();
    return PrintSecurityPoliciesTo(
        inv.out, snapshot->policies.value_or(std::vector<runshared::SecurityPolicy>{}));
  });
}

base::Error RunSecurityRoutes(Invocation& inv) {
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  return RunWatchableView(inv.ctx, inv.out, inv.FlagSet("watch"), [&](const base::Context& ctx) {
    auto snapshot = API(inv).GetProfileSecurityRoutes(ctx, profile->id);
    if (!snapshot.ok()) return snapshot.error();
    return PrintSecurityRoutesTo(inv.out, snapshot->routes);
  });
}

}  // namespace

Span ColorizeSecurityPolicyStatus(std::string_view status) {
  if (status == runshared::kSecurityPolicyStatusActive) return {"Active", Color::kGreen};
  if (status == runshared::kSecurityPolicyStatusInactive) return {"Inactive", Color::kWhite};
  return Plain(std::string(status));
}

std::string PolicyFlags(const runshared::SecurityPolicy& policy) {
  std::vector<std::string> flags;
  if (policy.bidirectional) flags.emplace_back("bidirectional");
  if (!policy.source_network_mode.empty() && policy.source_network_mode != "reachable") {
    flags.push_back(policy.source_network_mode);
  }
  if (!policy.connectivity_class.empty() && policy.connectivity_class != "permanent") {
    flags.push_back(policy.connectivity_class);
  }
  return JoinTexts(flags, ", ");
}

std::string FormatOptionalTime(const std::optional<base::Time>& time) {
  return time ? FormatAbsoluteTime(*time) : "";
}

std::string RouteConnectivityClass(std::string_view connectivity_class) {
  return connectivity_class == "selectable" ? "selectable" : "permanent";
}

std::string EffectiveRouteStatus(const SecurityRoute& route) {
  if (!route.status.empty()) return route.status;
  const std::string& availability = route.availability;
  if (availability == "blocked" || availability == "unverified" || availability == "unavailable") {
    return availability;
  }
  if (availability != "available") return "unknown";
  const bool selectable = RouteConnectivityClass(route.connectivity_class) == "selectable";
  if (route.activation == "active") return selectable ? "active" : "permanent";
  return selectable ? "available" : "inactive";
}

Span ColorizeEffectiveRouteStatus(std::string_view status) {
  for (const RouteStatusWord& word : kRouteStatusWords) {
    if (word.status == status) return {std::string(word.shown), word.color};
  }
  return Plain(std::string(status));
}

std::string FormatSecurityRouteSubject(std::string_view reference, std::string_view name) {
  const std::string ref = TrimmedText(reference);
  const std::string display = TrimmedText(name);
  if (display.empty()) return ref;
  const std::size_t colon = ref.find(':');
  if (colon != std::string::npos && !base::TrimSpace(ref.substr(0, colon)).empty()) {
    return ref.substr(0, colon) + ":" + display;
  }
  return display;
}

std::string FormatSecurityRouteSource(const SecurityRoute& route) {
  const std::string subject = FormatSecurityRouteSubject(route.source, route.source_name);
  const auto& selector = route.traffic_selector;
  std::string text = subject;
  if (!route.source_services.empty()) {
    text = EndpointServices(subject, route.source_services);
  } else if (!selector.source_ports.empty()) {
    const std::vector<std::string> ids =
        selector.destination_ports.empty() ? selector.service_ids : std::vector<std::string>{};
    text = SelectorEndpoint(subject, ids, selector.protocol, selector.source_ports);
  }
  if (!route.source_network_mode.empty()) text += "\nsource=" + route.source_network_mode;
  return text;
}

std::string FormatSecurityRouteDestination(const SecurityRoute& route) {
  const std::string subject = FormatSecurityRouteSubject(route.destination, route.destination_name);
  const auto& selector = route.traffic_selector;
  if (!route.destination_services.empty()) {
    return EndpointServices(subject, route.destination_services);
  }
  if (!selector.destination_ports.empty()) {
    return SelectorEndpoint(subject, selector.service_ids, selector.protocol,
                            selector.destination_ports);
  }
  if (selector.source_ports.empty() &&
      (!selector.service_ids.empty() || !base::TrimSpace(selector.protocol).empty())) {
    return SelectorEndpoint(subject, selector.service_ids, selector.protocol, {});
  }
  return subject;
}

std::string FormatSecurityRouteTarget(const SecurityRoute& route) {
  if (base::TrimSpace(route.target_name).empty() && base::TrimSpace(route.target_id).empty()) {
    return "";
  }
  return FormatTargetDisplayName(route.destination, route.target_name, route.target_id);
}

std::string FormatSecurityRoutePolicyRefs(
    const std::vector<runshared::SecurityRoutePolicyRef>& refs) {
  std::vector<std::string> lines;
  for (const runshared::SecurityRoutePolicyRef& ref : refs) {
    std::string text = TrimmedText(ref.summary);
    if (text.empty()) text = TrimmedText(ref.id);
    lines.push_back(text.empty() ? std::to_string(ref.index)
                                 : fmt::format("{}: {}", ref.index, text));
  }
  return JoinTexts(lines, "\n");
}

std::string SecurityRouteDisplayName(std::string_view name, std::string_view id) {
  const std::string trimmed = TrimmedText(name);
  return trimmed.empty() ? TrimmedText(id) : trimmed;
}

base::Error PrintSecurityPoliciesTo(const Writer& out,
                                    const std::vector<runshared::SecurityPolicy>& policies) {
  if (policies.empty()) return out.Write("No security policies.\n");
  Table table = IndexedTable(
      {"Policy #", "Status", "Source", "Destination", "Flags", "Valid From", "Valid Until"});
  for (const runshared::SecurityPolicy& policy : policies) {
    table.rows.push_back({{Plain(std::to_string(policy.index))},
                          {ColorizeSecurityPolicyStatus(policy.status)},
                          TextCell(policy.source),
                          TextCell(policy.destination),
                          TextCell(PolicyFlags(policy)),
                          TextCell(FormatOptionalTime(policy.valid_from)),
                          TextCell(FormatOptionalTime(policy.valid_until))});
  }
  return WriteTable(out, table);
}

base::Error PrintSecurityRoutesTo(const Writer& out, const std::vector<SecurityRoute>& routes) {
  if (routes.empty()) return out.Write("No security routes.\n");
  const std::array<std::pair<std::string_view, std::string_view>, 4> sections{{
      {"outbound", "Outbound/Source-side Routes:"},
      {"inbound", "Inbound/Destination-side Routes:"},
      {"local", "Local Routes:"},
      {"unknown", "Unknown-direction Routes:"},
  }};
  bool printed = false;
  for (const auto& [direction, title] : sections) {
    std::vector<const SecurityRoute*> section;
    for (const SecurityRoute& route : routes) {
      const bool unknown = route.direction.empty() && direction == "unknown";
      if (route.direction == direction || unknown) section.push_back(&route);
    }
    if (section.empty()) continue;
    if (printed) CV_RETURN_IF_ERROR(out.Write("\n"));
    CV_RETURN_IF_ERROR(PrintSecurityRouteTableTo(out, title, section));
    printed = true;
  }
  return {};
}

Command SecurityCommand() {
  Command security;
  security.use = "security";
  security.aliases = {"sec"};
  security.group = "network";
  security.short_help = "Show security diagnostics for the current corva";
  security.long_help =
      "Show security diagnostics for the current corva.\n\nUse 'corva security policies' to "
      "inspect its policies.\nUse 'corva security routes' to inspect its compiled policy routes.";
  security.children = {
      WatchableLeaf("policies", "Show security policies for the current corva",
                    "Show security policies for the current corva.\n\nUse --watch to refresh the "
                    "table once a second until aborted.",
                    RunSecurityPolicies),
      WatchableLeaf("routes", "Show compiled security routes for the current corva",
                    "Show all locally relevant compiled policy routes for the current corva, "
                    "including availability, activation, and manifest policy provenance.\n\nUse "
                    "--watch to refresh the table once a second until aborted.",
                    RunSecurityRoutes),
  };
  return security;
}

}  // namespace cv::corva
