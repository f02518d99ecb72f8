#include "cmd/corva/cmd/dns_resolvers.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/dns_display.h"
#include "cmd/corva/cmd/dns_status.h"
#include "cmd/corva/cmd/dns_types.h"
#include "cmd/corva/cmd/output.h"
#include "cmd/corva/cmd/profiles.h"
#include "cmd/corva/cmd/view_cells.h"
#include "cmd/corva/cmd/watch.h"
#include "pkg/api/apiclient/client.h"

namespace cv::corva {
namespace {

using runshared::DNSProxyReference;
using runshared::DNSSnapshot;
using runshared::DNSSourceResolverSnapshot;

constexpr std::string_view kNone = "  None.\n";

std::string TrimmedCopy(std::string_view text) { return std::string(base::TrimSpace(text)); }

DNSProxyReferenceKey ReferenceKey(const DNSProxyReference& ref) {
  return {ref.relay_node_id, ref.network_id, ref.proxy_addr};
}

Spans FormatDNSProxyReference(const DNSProxyReference& ref) {
  Spans spans = FormatDNSNodeDisplay(ref.relay_node_name, ref.relay_node_id, false, "unknown");
  spans.push_back(Plain(" / " +
                        FormatDNSNetworkDisplay(ref.network_name, ref.network_id, "unknown") +
                        " / " + ref.proxy_addr));
  return spans;
}

Spans ProxyCodeOrReference(const DNSProxyReference& ref,
                           const std::map<DNSProxyReferenceKey, std::string>& codes) {
  const auto it = codes.find(ReferenceKey(ref));
  return it != codes.end() ? Spans{Plain(it->second)} : FormatDNSProxyReference(ref);
}

// The source's display name among the snapshot's resolvers (case matters).
Spans DNSResolverSourceDisplay(std::string_view source, const DNSSnapshot& snapshot) {
  const std::string_view trimmed = base::TrimSpace(source);
  for (const DNSSourceResolverSnapshot& resolver : snapshot.resolvers.resolvers) {
    if (base::TrimSpace(resolver.source) == trimmed) {
      return ResolverDisplayName(source, resolver.source_name);
    }
  }
  return ResolverDisplayName(source, "");
}

Spans DNSRelayNodeDisplayName(const std::string& id, const std::string& name,
                              const DNSSnapshot& snapshot) {
  if (!base::TrimSpace(name).empty()) return {Plain(name)};
  for (const runshared::DNSRelayNodeSnapshot& node : snapshot.relay_nodes) {
    if (node.relay_node_id == id) {
      return FormatDNSNodeDisplay(node.relay_node_name, node.relay_node_id, node.is_self, id);
    }
  }
  return {Plain(id)};
}

Spans UpstreamsCell(const DNSSourceResolverSnapshot& resolver) {
  if (resolver.upstream_count < 1) return {};
  std::vector<Spans> lines;
  for (const runshared::DNSSourceUpstreamSnapshot& upstream : resolver.upstreams) {
    Spans line{Plain(upstream.kind + " " + upstream.endpoint)};
    if (upstream.kind == "remote-relay") {
      line.push_back(Plain("\n"));
      const Spans node =
          FormatDNSNodeDisplay(upstream.relay_node_name, upstream.relay_node_id, false, "unknown");
      line.insert(line.end(), node.begin(), node.end());
      line.push_back(Plain(
          " / " + FormatDNSNetworkDisplay(upstream.network_name, upstream.network_id, "unknown")));
    }
    lines.push_back(std::move(line));
  }
  return JoinSpanLines(lines);
}

base::Error PrintUpstreamsTo(const Writer& out, const DNSSnapshot& snapshot,
                             const DNSSourceResolverSnapshot& resolver) {
  CV_RETURN_IF_ERROR(out.Write(fmt::format("Upstreams ({}):\n", resolver.upstream_count)));
  if (resolver.upstream_count == 0) return out.Write(kNone);
  Table table = DNSTable(
      {"Kind", "Endpoint", "Relay", "Network", "Allowed Prefixes", "Transports", "Suffixes"});
  for (const runshared::DNSSourceUpstreamSnapshot& upstream : resolver.upstreams) {
    table.rows.push_back(
        {TextCell(upstream.kind),
         TextCell(upstream.endpoint),
         upstream.relay_node_id.empty()
             ? Spans{}
             : DNSRelayNodeDisplayName(upstream.relay_node_id, upstream.relay_node_name, snapshot),
         TextCell(FormatDNSNetworkDisplay(upstream.network_name, upstream.network_id, "")),
         {Plain(std::to_string(upstream.allowed_prefix_count))},
         TextCell(JoinTexts(upstream.transports, ",")),
         MultiLineCell(DNSSuffixLines(upstream.match_domains, upstream.search_domains,
                                      upstream.reverse_zones))});
  }
  return WriteTable(out, table);
}

bool ReferenceMatches(std::string_view filter, const DNSProxyReference& ref) {
  return MatchesDNSFilter(filter, {ref.relay_node_id, ref.relay_node_name, ref.network_id,
                                   ref.network_name, ref.proxy_addr});
}

// The resolver of the selector, read in detail; the section printed.
base::Error RunDNSResolver(Invocation& inv, const std::string& section) {
  const std::string selector = TrimmedCopy(inv.args.at(0));
  const std::string filter = section == "all" ? "" : inv.FlagText("filter");
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  return RunWatchableView(inv.ctx, inv.out, inv.FlagSet("watch"), [&](const base::Context& ctx) {
    auto snapshot = API(inv).GetProfileDNS(ctx, profile->id);
    if (!snapshot.ok()) return snapshot.error();
    const DNSSourceResolverSnapshot* found = FindDNSResolver(selector, *snapshot);
    if (found == nullptr) return base::Errorf("resolver {} not found", base::Quote(selector));
    auto detail = API(inv).GetProfileDNSResolver(ctx, profile->id, std::to_string(found->id));
    if (!detail.ok()) return detail.error();
    const base::Time now = base::Time::Now();
    if (section == "records") return PrintDNSResolverRecordsTo(inv.out, filter, *detail);
    if (section == "cache") return PrintDNSResolverCacheTo(inv.out, filter, *detail, now);
    if (section == "adaptive-cache") {
      return PrintDNSResolverAdaptiveCacheTo(inv.out, filter, *detail, now);
    }
    return PrintDNSResolverTo(inv.out, *snapshot, *detail, now);
  });
}

base::Error RunDNSResolverList(Invocation& inv) {
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  return RunWatchableView(inv.ctx, inv.out, inv.FlagSet("watch"), [&](const base::Context& ctx) {
    auto snapshot = API(inv).GetProfileDNS(ctx, profile->id);
    if (!snapshot.ok()) return snapshot.error();
    return PrintDNSResolversTo(inv.out, *snapshot);
  });
}

base::Error RunDNSCacheClearOf(Invocation& inv, const std::string& selector,
                               const std::string& kind) {
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  auto result = API(inv).ClearProfileDNSCache(inv.ctx, profile->id, selector, kind);
  if (!result.ok()) return result.error();
  std::string line;
  if (kind == "cache") {
    line = fmt::format("cleared {} response cache entries\n", result->response_cache_cleared);
  } else if (kind == "adaptive-cache") {
    line = fmt::format("cleared {} adaptive-cache entries\n", result->adaptive_cache_cleared);
  } else {
    line = fmt::format("cleared {} response cache entries, {} adaptive-cache entries\n",
                       result->response_cache_cleared, result->adaptive_cache_cleared);
  }
  // The agent has cleared the caches: a failed write does not undo that.
  inv.out.Write(line).IgnoreError();
  return {};
}

Completions CompleteDNSResolverSelectors(Invocation& inv, const std::vector<std::string>& args,
                                         const std::string& typed) {
  if (!args.empty()) return {};
  const std::optional<runshared::DNSSnapshot> snapshot = CompletionDNSSnapshot(inv);
  if (!snapshot) return Completions{{}, true};
  Completions out;
  std::set<std::string> seen;
  for (const DNSSourceResolverSnapshot& resolver : snapshot->resolvers.resolvers) {
    const std::string_view source = base::TrimSpace(resolver.source);
    const std::string description =
        source.empty() || base::EqualFold(source, "any")
            ? "any"
            : PlainText(ResolverDisplayName(resolver.source, resolver.source_name));
    const std::string id = std::to_string(resolver.id);
    AppendCompletionValue(out.values, seen, id, description, typed);
    AppendCompletionValue(out.values, seen, resolver.source, id, typed);
    AppendCompletionValue(out.values, seen, description, id, typed);
  }
  return out;
}

Command ResolverLeaf(std::string use, std::string short_help, std::string long_help,
                     std::string filter_help, std::function<base::Error(Invocation&)> run) {
  Command command;
  command.use = std::move(use);
  command.short_help = std::move(short_help);
  command.long_help = std::move(long_help);
  command.args = ExactArgs(1);
  command.flags = {WatchFlag()};
  if (!filter_help.empty()) {
    command.flags.push_back(FlagSpec{"filter", FlagKind::kText, "", std::move(filter_help)});
  }
  command.run = std::move(run);
  command.complete = CompleteDNSResolverSelectors;
  return command;
}

Command ClearLeaf(std::string long_help, std::string short_help, std::string kind) {
  Command clear;
  clear.use = "clear RESOLVER";
  clear.short_help = std::move(short_help);
  clear.long_help = std::move(long_help);
  clear.args = ExactArgs(1);
  clear.run = [kind](Invocation& inv) { return RunDNSCacheClearOf(inv, inv.args.at(0), kind); };
  clear.complete = CompleteDNSResolverSelectors;
  return clear;
}

constexpr std::string_view kSelectedBy =
    " selected by numeric resolver ID or source identifier, for example net:lan1.";

}  // namespace

const DNSSourceResolverSnapshot* FindDNSResolver(std::string_view selector,
                                                 const DNSSnapshot& snapshot) {
  if (selector.empty()) return nullptr;
  const auto& resolvers = snapshot.resolvers.resolvers;
  std::uint64_t id = 0;
  const char* end = selector.data() + selector.size();
  const auto [ptr, ec] = std::from_chars(selector.data(), end, id);
  if (ec == std::errc() && ptr == end) {
    for (const DNSSourceResolverSnapshot& resolver : resolvers) {
      if (resolver.id == id) return &resolver;
    }
  }
  for (const DNSSourceResolverSnapshot& resolver : resolvers) {
    const std::string source = TrimmedCopy(resolver.source);
    if (base::EqualFold(source, selector)) return &resolver;
    const std::size_t colon = source.find(':');
    if (colon == std::string::npos) continue;
    std::string display = TrimmedCopy(source.substr(0, colon));
    const std::string name = TrimmedCopy(resolver.source_name);
    if (!name.empty()) display += ":" + name;
    if (base::EqualFold(display, selector)) return &resolver;
  }
  return nullptr;
}

bool MatchesDNSFilter(std::string_view filter, const std::vector<std::string>& fields) {
  const std::string wanted = base::ToLower(base::TrimSpace(filter));
  if (wanted.empty()) return true;
  return std::any_of(fields.begin(), fields.end(), [&](const std::string& field) {
    return base::ToLower(field).find(wanted) != std::string::npos;
  });
}

DNSCacheQueryKey ParseDNSCacheQueryKey(std::string_view key) {
  const std::string trimmed = TrimmedCopy(key);
  const std::size_t class_bar = trimmed.rfind('|');
  const std::size_t type_bar = class_bar == std::string::npos || class_bar == 0
                                   ? std::string::npos
                                   : trimmed.rfind('|', class_bar - 1);
  if (type_bar == std::string::npos) return {trimmed, "", ""};
  std::string name = TrimmedCopy(std::string_view(trimmed).substr(0, type_bar));
  if (name.empty()) name = trimmed;
  const std::string type =
      TrimmedCopy(std::string_view(trimmed).substr(type_bar + 1, class_bar - type_bar - 1));
  return {std::move(name), TrimmedCopy(std::string_view(trimmed).substr(class_bar + 1)),
          type.empty() ? "" : FormatDNSQueryType(type)};
}

std::string DNSLegendCode(std::size_t n) {
  std::string code(1, static_cast<char>('A' + n % 26));
  if (n >= 26) code = DNSLegendCode(n / 26 - 1) + code;
  return code;
}

DNSAdaptiveResolverLegend BuildDNSAdaptiveResolverLegend(
    const std::vector<runshared::DNSAdaptiveCacheEntry>& entries) {
  DNSAdaptiveResolverLegend legend;
  const auto add = [&](const DNSProxyReference& ref) {
    if (ref.relay_node_id.empty() || ref.network_id.empty() || ref.proxy_addr.empty()) return;
    const DNSProxyReferenceKey key = ReferenceKey(ref);
    if (legend.codes.count(key) != 0) return;
    const std::string code = DNSLegendCode(legend.rows.size());
    legend.codes.emplace(key, code);
    legend.rows.push_back(
        {code, ref.relay_node_name.empty() ? ref.relay_node_id : ref.relay_node_name,
         FormatDNSNetworkDisplay(ref.network_name, ref.network_id, "unknown"), ref.proxy_addr});
  };
  for (const runshared::DNSAdaptiveCacheEntry& entry : entries) {
    if (entry.preferred_proxy) add(*entry.preferred_proxy);
    for (const DNSProxyReference& ref : entry.failed_proxies) add(ref);
  }
  return legend;
}

base::Error PrintDNSResolversTo(const Writer& out, const DNSSnapshot& snapshot) {
  std::vector<DNSSourceResolverSnapshot> resolvers = snapshot.resolvers.resolvers;
  if (resolvers.empty()) return out.Write("No source resolvers are instantiated yet.\n");
  std::map<std::string, Spans> names;
  for (const DNSSourceResolverSnapshot& resolver : resolvers) {
    names[resolver.source] = ResolverDisplayName(resolver.source, resolver.source_name);
  }
  std::stable_sort(resolvers.begin(), resolvers.end(), [&](const auto& a, const auto& b) {
    if (a.id != b.id) return a.id < b.id;
    const std::string an = PlainText(names[a.source]);
    const std::string bn = PlainText(names[b.source]);
    if (an != bn) return an < bn;
    return a.implementation < b.implementation;
  });
  Table table = DNSTable({"Source", "Implementation", "Upstreams", "Local Records", "Network Zones",
                          "Next", "Req/s", "ID"});
  for (const DNSSourceResolverSnapshot& resolver : resolvers) {
    Spans next;
    if (!resolver.next_resolver.empty()) {
      const auto it = names.find(resolver.next_resolver);
      next = it != names.end() && !base::TrimSpace(PlainText(it->second)).empty()
                 ? it->second
                 : ResolverDisplayName(resolver.next_resolver, "");
      if (!resolver.next_resolver_impl.empty()) {
        next.push_back(Plain("\n" + resolver.next_resolver_impl));
      }
    }
    table.rows.push_back({names[resolver.source],
                          TextCell(resolver.implementation),
                          UpstreamsCell(resolver),
                          {Plain(std::to_string(resolver.local_records.size()))},
                          {Plain(std::to_string(resolver.network_zones.size()))},
                          next,
                          {Plain(fmt::format("{:.1f}", resolver.requests_per_sec))},
                          {Plain(std::to_string(resolver.id))}});
  }
  return WriteTable(out, table);
}

base::Error PrintDNSResolverTo(const Writer& out, const DNSSnapshot& snapshot,
                               const DNSSourceResolverSnapshot& resolver, const base::Time& now) {
  Spans head{Plain(fmt::format("Resolver: {}\nSource:   ", resolver.id))};
  const Spans source = ResolverDisplayName(resolver.source, resolver.source_name);
  head.insert(head.end(), source.begin(), source.end());
  head.push_back(Plain(fmt::format("\nImpl:     {}\nReq/s:    {:.1f}\n", resolver.implementation,
                                   resolver.requests_per_sec)));
  if (!resolver.next_resolver.empty()) {
    head.push_back(Plain("Fallback: "));
    const Spans fallback = DNSResolverSourceDisplay(resolver.next_resolver, snapshot);
    head.insert(head.end(), fallback.begin(), fallback.end());
    if (!resolver.next_resolver_impl.empty()) {
      head.push_back(Plain(" (" + resolver.next_resolver_impl + ")"));
    }
    head.push_back(Plain("\n"));
  }
  head.push_back(Plain("\n"));
  CV_RETURN_IF_ERROR(WriteSpans(out, head));
  CV_RETURN_IF_ERROR(PrintDNSResolverRecordsTo(out, "", resolver));
  CV_RETURN_IF_ERROR(out.Write("\n"));
  CV_RETURN_IF_ERROR(PrintUpstreamsTo(out, snapshot, resolver));
  CV_RETURN_IF_ERROR(out.Write("\n"));
  CV_RETURN_IF_ERROR(PrintDNSSourceNetworkZonesTo(out, resolver.network_zones));
  CV_RETURN_IF_ERROR(out.Write("\n"));
  CV_RETURN_IF_ERROR(PrintDNSResolverCacheTo(out, "", resolver, now));
  CV_RETURN_IF_ERROR(out.Write("\n"));
  return PrintDNSResolverAdaptiveCacheTo(out, "", resolver, now);
}

base::Error PrintDNSResolverRecordsTo(const Writer& out, std::string_view filter,
                                      const DNSSourceResolverSnapshot& resolver) {
  std::vector<runshared::DNSLocalRecordDetail> records = resolver.local_records;
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return std::tie(a.name, a.record_type, a.value) < std::tie(b.name, b.record_type, b.value);
  });
  std::erase_if(records, [&](const auto& r) {
    return !MatchesDNSFilter(filter, {r.name, r.record_type, r.value});
  });
  CV_RETURN_IF_ERROR(out.Write(fmt::format("Local records ({}):\n", records.size())));
  if (records.empty()) return out.Write(kNone);
  Table table = DNSTable({"Name", "Type", "Value"});
  for (const auto& record : records) {
    table.rows.push_back(
        {TextCell(record.name), TextCell(record.record_type), TextCell(record.value)});
  }
  return WriteTable(out, table);
}

base::Error PrintDNSResolverCacheTo(const Writer& out, std::string_view filter,
                                    const DNSSourceResolverSnapshot& resolver,
                                    const base::Time& now) {
  std::vector<runshared::DNSResolverCachedQueryEntry> entries = resolver.cached_queries;
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.query_key != b.query_key) return a.query_key < b.query_key;
    return a.expires_at < b.expires_at;
  });
  const auto origin = [](const auto& e) {
    return e.network_inventory ? "Network inventory" : "DNS";
  };
  std::erase_if(entries, [&](const auto& e) {
    return !MatchesDNSFilter(filter, {e.query_key, origin(e)});
  });
  CV_RETURN_IF_ERROR(out.Write(fmt::format("Response cache ({}):\n", entries.size())));
  if (entries.empty()) return out.Write(kNone);
  Table table = DNSTable({"Query Name", "Class", "Type", "Origin", "Expires"});
  for (const auto& entry : entries) {
    const DNSCacheQueryKey key = ParseDNSCacheQueryKey(entry.query_key);
    table.rows.push_back({TextCell(key.name),
                          TextCell(key.query_class),
                          TextCell(key.type),
                          {Plain(origin(entry))},
                          TextCell(FormatDNSExpires(entry.expires_at, now))});
  }
  return WriteTable(out, table);
}

base::Error PrintDNSResolverAdaptiveCacheTo(const Writer& out, std::string_view filter,
                                            const DNSSourceResolverSnapshot& resolver,
                                            const base::Time& now) {
  std::vector<runshared::DNSAdaptiveCacheEntry> entries = resolver.adaptive_cache;
  std::erase_if(entries, [&](const runshared::DNSAdaptiveCacheEntry& e) {
    if (MatchesDNSFilter(filter, {e.query_name})) return false;
    if (e.preferred_proxy && ReferenceMatches(filter, *e.preferred_proxy)) return false;
    return std::none_of(
        e.failed_proxies.begin(), e.failed_proxies.end(),
        [&](const DNSProxyReference& ref) { return ReferenceMatches(filter, ref); });
  });
  CV_RETURN_IF_ERROR(out.Write(fmt::format("Adaptive cache ({}):\n", entries.size())));
  if (entries.empty()) return out.Write(kNone);
  const DNSAdaptiveResolverLegend legend = BuildDNSAdaptiveResolverLegend(entries);
  Table codes = DNSTable({"ID", "Relay", "Network", "Proxy Endpoint"});
  for (const DNSAdaptiveResolverLegendRow& row : legend.rows) {
    codes.rows.push_back({{Plain(row.id)},
                          TextCell(row.relay),
                          TextCell(row.network),
                          TextCell(row.proxy_endpoint)});
  }
  CV_RETURN_IF_ERROR(WriteTable(out, codes));
  CV_RETURN_IF_ERROR(out.Write("\n"));
  Table table = DNSTable({"Query Name", "Preferred Proxy", "Failed Proxies", "Last Used"});
  for (const runshared::DNSAdaptiveCacheEntry& entry : entries) {
    std::vector<DNSProxyReference> failed = entry.failed_proxies;
    std::sort(failed.begin(), failed.end(),
              [](const auto& a, const auto& b) { return ReferenceKey(a) < ReferenceKey(b); });
    Spans failed_cell;
    for (std::size_t i = 0; i < failed.size(); ++i) {
      if (i > 0) failed_cell.push_back(Plain(", "));
      const Spans one = ProxyCodeOrReference(failed[i], legend.codes);
      failed_cell.insert(failed_cell.end(), one.begin(), one.end());
    }
    table.rows.push_back({TextCell(entry.query_name),
                          entry.preferred_proxy
                              ? ProxyCodeOrReference(*entry.preferred_proxy, legend.codes)
                              : Spans{},
                          failed_cell, TextCell(FormatDNSRelativeTime(entry.last_used_at, now))});
  }
  return WriteTable(out, table);
}

Command DNSResolverCommand() {
  const std::string selected(kSelectedBy);
  Command list;
  list.use = "list";
  list.short_help = "Show instantiated DNS source resolvers for the current corva";
  list.long_help =
      "Show instantiated DNS source resolvers for the current corva. Each row shows source "
      "identity, implementation, local record count, authorized Network zone count, effective "
      "upstreams, and fallback target.\n\nUse --watch to refresh once a second until aborted.";
  list.args = NoArgs();
  list.flags = {WatchFlag()};
  list.run = RunDNSResolverList;

  Command cache = ResolverLeaf(
      "cache RESOLVER", "Show the response cache for one DNS source resolver",
      "Show the response cache for one instantiated DNS source resolver" + selected +
          "\n\nUse --filter to filter cached responses.\nUse --watch to refresh once a second "
          "until aborted.",
      "Filter displayed cache entries",
      [](Invocation& inv) { return RunDNSResolver(inv, "cache"); });
  cache.children = {
      ClearLeaf("Clear all cached DNS responses for one instantiated DNS source "
                "resolver" +
                    selected,
                "Clear the response cache for one DNS source resolver", "cache")};
  Command adaptive = ResolverLeaf(
      "adaptive-cache RESOLVER", "Show the adaptive cache for one DNS source resolver",
      "Show the adaptive cache for one instantiated DNS source resolver" + selected +
          "\n\nUse --filter to filter adaptive-cache entries.\nUse --watch to refresh once a "
          "second until aborted.",
      "Filter displayed adaptive-cache entries",
      [](Invocation& inv) { return RunDNSResolver(inv, "adaptive-cache"); });
  adaptive.children = {
      ClearLeaf("Clear all adaptive-routing hints for one instantiated DNS "
                "source resolver" +
                    selected,
                "Clear the adaptive cache for one DNS source resolver", "adaptive-cache")};

  Command resolver;
  resolver.use = "resolver";
  resolver.short_help = "Inspect DNS source resolvers for the current corva";
  resolver.long_help =
      "Inspect instantiated DNS source resolvers for the current corva. List all resolvers, "
      "show one resolver, or inspect one of its diagnostic sections.";
  resolver.children = {
      std::move(list),
      ResolverLeaf("show RESOLVER", "Show one DNS source resolver for the current corva",
                   "Show one instantiated DNS source resolver" +
                       selected.substr(0, selected.size() - 1) +
                       ". The output includes the Network zones that policy allows this source "
                       "to resolve.\n\nUse --watch to refresh once a second until aborted.",
                   "", [](Invocation& inv) { return RunDNSResolver(inv, "all"); }),
      ResolverLeaf("records RESOLVER", "Show local records for one DNS source resolver",
                   "Show local records for one instantiated DNS source resolver" + selected +
                       "\n\nUse --filter to filter records.\nUse --watch to refresh once a second "
                       "until aborted.",
                   "Filter displayed records",
                   [](Invocation& inv) { return RunDNSResolver(inv, "records"); }),
      std::move(cache),
      std::move(adaptive),
  };
  return resolver;
}

Command DNSCacheCommand() {
  Command clear;
  clear.use = "clear";
  clear.short_help = "Clear all DNS caches (response and adaptive) for all resolvers";
  clear.long_help =
      "Clear all DNS response and adaptive caches for every source resolver in the current corva.";
  clear.args = NoArgs();
  clear.run = [](Invocation& inv) { return RunDNSCacheClearOf(inv, "all", "all"); };
  Command cache;
  cache.use = "cache";
  cache.short_help = "Manage the shared DNS cache";
  cache.children = {std::move(clear)};
  return cache;
}

}  // namespace cv::corva
