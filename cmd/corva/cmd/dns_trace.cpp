#include "cmd/corva/cmd/dns_trace.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/dns_display.h"
#include "cmd/corva/cmd/dns_status.h"
#include "cmd/corva/cmd/output.h"
#include "cmd/corva/cmd/profiles.h"
#include "cmd/corva/cmd/view_cells.h"
#include "pkg/api/apiclient/client.h"

namespace cv::corva {
namespace {

using runshared::DNSTraceStep;

std::string TraceModeWords(const std::string& mode) {
  if (mode == runshared::kDNSTraceModeLocal) return "Local device";
  if (mode == runshared::kDNSTraceModeSourceAddress) return "Classified source address";
  if (mode == runshared::kDNSTraceModeSimulatedSource) return "Simulated source context";
  return mode;
}

Spans TraceLine(std::string_view label, Spans value) {
  Spans line{Plain(fmt::format("  {:<12} ", label))};
  line.insert(line.end(), value.begin(), value.end());
  line.push_back(Plain("\n"));
  return line;
}

// The path line of a step; none for the stages and outcomes the path leaves out.
std::optional<Spans> PathLine(const DNSTraceStep& step) {
  const std::string& stage = step.stage;
  if (stage == "lan-dns") {
    return Spans{Plain(fmt::format("  → LAN DNS server {}: {}\n", step.endpoint, step.outcome))};
  }
  if (stage == "inventory") return Spans{Plain("  → Network inventory: " + step.outcome + "\n")};
  if (stage == "remote-relay") {
    Spans line{Plain("  → DNS relay node ")};
    const Spans node =
        FormatDNSNodeDisplay(step.relay_node_name, step.relay_node_id, false, "unknown");
    line.insert(line.end(), node.begin(), node.end());
    line.push_back(Plain(fmt::format(" ({}): {}\n", step.endpoint, step.outcome)));
    return line;
  }
  if (stage == "local-records" && step.outcome != "miss") {
    return Spans{Plain("  → local records: " + step.outcome + "\n")};
  }
  if (stage == "response-cache" && step.outcome == "hit") {
    return Spans{Plain("  → response cache: hit\n")};
  }
  if (stage == "inventory-cache" && step.outcome == "hit") {
    return Spans{Plain("  → inventory response cache: hit\n")};
  }
  if (stage == "system-upstream") {
    return Spans{Plain(fmt::format("  → system resolver {}: {}\n", step.endpoint, step.outcome))};
  }
  return std::nullopt;
}

base::Error PrintDNSTraceRecordsTo(const Writer& out, std::string_view title,
                                   const std::vector<std::string>& records) {
  if (records.empty()) return {};
  std::string text = "\n" + std::string(title) + ":\n";
  for (const std::string& record : records) text += "  " + record + "\n";
  return WriteSpans(out, {Plain(text)});
}

Completions CompleteDNSTraceSources(Invocation& inv, const std::vector<std::string>& args,
                                    const std::string& typed) {
  if (args.size() > 1) return {};
  const std::optional<runshared::DNSSnapshot> snapshot = CompletionDNSSnapshot(inv);
  if (!snapshot) return Completions{{}, true};
  Completions out;
  std::set<std::string> seen;
  for (const runshared::DNSTraceSourceSnapshot& source : snapshot->trace_sources) {
    const std::string description =
        source.operational ? "source Network" : "source Network; routes not currently operational";
    AppendCompletionValue(out.values, seen, source.source, description, typed);
    const std::string_view name = base::TrimSpace(source.source_name);
    if (!name.empty()) {
      AppendCompletionValue(out.values, seen, "net:" + std::string(name), description, typed);
    }
  }
  return out;
}

base::Error RunDNSTrace(Invocation& inv) {
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  runshared::DNSTraceRequest request;
  const std::string source(base::TrimSpace(inv.FlagText("source")));
  if (!source.empty()) {
    auto snapshot = API(inv).GetProfileDNS(inv.ctx, profile->id);
    if (!snapshot.ok()) return snapshot.error();
    auto resolved = ResolveDNSTraceSource(snapshot->trace_sources, source);
    if (!resolved.ok()) return resolved.error();
    request.source = *resolved;
  }
  request.name = inv.args.at(0);
  request.type = inv.FlagText("type");
  request.no_cache = inv.FlagSet("no-cache");
  request.source_address = std::string(base::TrimSpace(inv.FlagText("source-address")));
  auto result = API(inv).TraceProfileDNS(inv.ctx, profile->id, request);
  if (!result.ok()) return result.error();
  return PrintDNSTraceTo(inv.out, *result);
}

}  // namespace

base::Result<std::string> ResolveDNSTraceSource(
    const std::vector<runshared::DNSTraceSourceSnapshot>& sources, const std::string& value) {
  const std::string trimmed(base::TrimSpace(value));
  const std::size_t colon = trimmed.find(':');
  const std::string_view name = colon == std::string::npos
                                    ? std::string_view()
                                    : base::TrimSpace(std::string_view(trimmed).substr(colon + 1));
  if (colon == std::string::npos ||
      !base::EqualFold(base::TrimSpace(std::string_view(trimmed).substr(0, colon)), "net") ||
      name.empty()) {
    return base::Errorf("DNS trace source must be net:<name-or-id>");
  }
  for (const auto& source : sources) {
    if (base::EqualFold(base::TrimSpace(source.source), trimmed)) return source.source;
  }
  std::vector<std::string> matches;
  for (const auto& source : sources) {
    if (base::EqualFold(base::TrimSpace(source.source_name), name))
      matches.push_back(source.source);
  }
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) return base::Errorf("DNS trace source {} not found", base::Quote(trimmed));
  std::sort(matches.begin(), matches.end());
  return base::Errorf("DNS trace source {} is ambiguous; use one of {}", base::Quote(trimmed),
                      JoinTexts(matches, ", "));
}

std::string FormatDNSTraceDecisionDetail(const DNSTraceStep& step) {
  std::vector<std::string> parts;
  const std::string detail(base::TrimSpace(step.detail));
  if (!detail.empty()) parts.push_back(detail);
  if (step.stage == "upstream-selection") {
    const std::string network = FormatDNSNetworkDisplay(step.network_name, step.network_id, "");
    std::string text = network.empty() ? "" : "net:" + network;
    if (!step.relay_node_id.empty() || !step.relay_node_name.empty()) {
      text += (text.empty() ? "via " : " via ") + std::string("node:") +
              PlainText(
                  FormatDNSNodeDisplay(step.relay_node_name, step.relay_node_id, false, "unknown"));
    }
    if (!text.empty()) parts.push_back(text);
  }
  if (step.stage == "fallback" && !step.resolver_source.empty()) {
    parts.push_back("resolver " + PlainText(ResolverDisplayName(step.resolver_source,
                                                                step.resolver_source_name)));
  }
  if (step.stage == "answer-policy" && !step.endpoint.empty() && detail.empty()) {
    parts.push_back("response from " + step.endpoint);
  }
  return JoinTexts(parts, "; ");
}

base::Error PrintDNSTraceTo(const Writer& out, const runshared::DNSTraceResult& result) {
  Spans text{
      Plain(fmt::format("DNS trace:\n  {:<12} {} {}\n", "Query:", result.name, result.type))};
  const auto add = [&](const Spans& more) { text.insert(text.end(), more.begin(), more.end()); };
  const Spans source = ResolverDisplayName(result.source, result.source_name);
  add(TraceLine("Mode:", {Plain(TraceModeWords(result.mode))}));
  if (!result.requested_source.empty()) {
    add(TraceLine("Requested:", {Plain(result.requested_source)}));
  }
  add(TraceLine("Source:", source));
  if (!result.source_address.empty()) add(TraceLine("Address:", {Plain(result.source_address)}));
  add(TraceLine("Result:", {Plain(result.rcode)}));
  add(TraceLine("Duration:", {Plain(fmt::format("{}ms", result.duration_millis))}));
  add(TraceLine("Complete:", {Plain(result.complete ? "true" : "false")}));

  text.push_back(Plain("\nDecisions:\n"));
  bool decisions = false;
  for (const DNSTraceStep& step : result.steps) {
    if (step.stage == "remote-relay" || step.stage == "lan-dns" ||
        step.stage == "system-upstream") {
      continue;
    }
    text.push_back(Plain(fmt::format("  {:<20} {:<18} {}\n", step.stage, step.outcome,
                                     FormatDNSTraceDecisionDetail(step))));
    decisions = true;
  }
  if (!decisions) text.push_back(Plain("  None.\n"));

  text.push_back(Plain("\nPath:\n  "));
  add(source);
  text.push_back(Plain("\n  → Corvanet DNS\n"));
  bool hops = false;
  for (const DNSTraceStep& step : result.steps) {
    if (auto line = PathLine(step)) {
      add(*line);
      hops = true;
    }
  }
  if (!hops) {
    text.push_back(Plain(base::EqualFold(result.rcode, "SERVFAIL")
                             ? "  → no resolver answered\n"
                             : "  → answered without an upstream hop\n"));
  }
  CV_RETURN_IF_ERROR(WriteSpans(out, text));
  CV_RETURN_IF_ERROR(PrintDNSTraceRecordsTo(out, "Answer", result.answer));
  CV_RETURN_IF_ERROR(PrintDNSTraceRecordsTo(out, "Authority", result.authority));
  CV_RETURN_IF_ERROR(PrintDNSTraceRecordsTo(out, "Additional", result.additional));
  return PrintDNSTraceRecordsTo(out, "Warnings", result.warnings);
}

Command DNSTraceCommand() {
  Command trace;
  trace.use = "trace NAME";
  trace.short_help = "Trace one DNS resolution for the current corva";
  trace.long_help =
      "Execute one DNS lookup through the same source-aware resolver chain used by the agent. By "
      "default the local device is the source. Use --source to simulate a Network source or "
      "--source-address to exercise the production source classifier. Use --no-cache to bypass "
      "cached DNS responses for this lookup.";
  trace.args = ExactArgs(1);
  trace.flags = {
      FlagSpec{"type", FlagKind::kText, "A", "DNS record type"},
      FlagSpec{"no-cache", FlagKind::kSwitch, "", "Bypass cached DNS responses for this lookup"},
      FlagSpec{.name = "source",
               .kind = FlagKind::kText,
               .help = "Simulate a source Network as net:<name-or-id>",
               .excludes = {"source-address"},
               .complete = CompleteDNSTraceSources},
      FlagSpec{.name = "source-address",
               .kind = FlagKind::kText,
               .help = "Classify this source IP address",
               .excludes = {"source"}},
  };
  trace.run = RunDNSTrace;
  return trace;
}

}  // namespace cv::corva
