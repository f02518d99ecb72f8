#include "cmd/corva/cmd/dns_display.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/corva/cmd/state_words.h"
#include "cmd/corva/cmd/target_views.h"
#include "cmd/corva/cmd/view_cells.h"

namespace cv::corva {
namespace {

constexpr std::string_view kThisNode = "(this node)";

Spans AnySource() { return {{"any", Color::kWhite}}; }

}  // namespace

Table DNSTable(std::vector<std::string> headers) {
  Table table;
  table.header_align.assign(headers.size(), Align::kCenter);
  table.headers = std::move(headers);
  return table;
}

Spans ResolverDisplayName(std::string_view source, std::string_view source_name) {
  const std::string_view trimmed = base::TrimSpace(source);
  const std::string name(base::TrimSpace(source_name));
  if (trimmed.empty() || trimmed == "any") return AnySource();
  const std::size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    const std::string kind(base::TrimSpace(trimmed.substr(0, colon)));
    const std::string value(base::TrimSpace(trimmed.substr(colon + 1)));
    if (kind == "any") return AnySource();
    if (!name.empty()) return {Plain(kind.empty() ? name : kind + ":" + name)};
    if (!value.empty()) return {Plain(kind.empty() ? value : kind + ":" + value)};
    if (!kind.empty()) return {Plain(kind)};
  }
  return {Plain(name.empty() ? std::string(trimmed) : name)};
}

Spans FormatDNSNodeDisplay(std::string_view name, std::string_view id, bool self,
                           std::string_view fallback) {
  const std::string text(!name.empty() ? name : (!id.empty() ? id : fallback));
  if (!self || text.empty() || text.find(kThisNode) != std::string::npos) return {Plain(text)};
  return {Plain(text + " "), {std::string(kThisNode), Color::kCyan}};
}

std::string FormatDNSNetworkDisplay(std::string_view name, std::string_view id,
                                    std::string_view fallback) {
  if (!base::TrimSpace(name).empty()) return std::string(base::TrimSpace(name));
  if (!base::TrimSpace(id).empty()) return std::string(base::TrimSpace(id));
  return std::string(fallback);
}

std::string FormatDNSResolverEndpoint(std::string_view address, std::uint16_t port) {
  const std::string addr(base::TrimSpace(address));
  if (addr.empty()) return "";
  const unsigned shown = port == 0 ? 53 : port;
  if (addr.find(':') != std::string::npos) return fmt::format("[{}]:{}", addr, shown);
  return fmt::format("{}:{}", addr, shown);
}

std::string FormatDNSAdvertisedResolvers(
    const std::vector<runshared::DNSAdvertisedResolverSnapshot>& resolvers) {
  std::vector<std::string> lines;
  for (const auto& resolver : resolvers) {
    std::string line = FormatDNSResolverEndpoint(resolver.address, resolver.port);
    if (!resolver.transports.empty()) line += " [" + JoinTexts(resolver.transports, ",") + "]";
    if (!resolver.source.empty()) line += " source=" + resolver.source;
    line += fmt::format(" priority={}", resolver.priority);
    if (!resolver.search_domains.empty()) {
      line += " search=" + JoinTexts(resolver.search_domains, ",");
    }
    lines.push_back(std::move(line));
  }
  return JoinTexts(lines, "\n");
}

std::string FormatDNSAdvertisedResolverEndpoints(
    const std::vector<runshared::DNSAdvertisedResolverSnapshot>& resolvers) {
  std::vector<std::string> endpoints;
  for (const auto& resolver : resolvers) {
    endpoints.push_back(FormatDNSResolverEndpoint(resolver.address, resolver.port));
  }
  return JoinTexts(endpoints, ", ");
}

std::string FormatDNSRelativeTime(const base::Time& time, const base::Time& now) {
  if (time.IsZero()) return "";
  return SecondsDurationText(now.Sub(time)) + " ago";
}

std::string FormatDNSExpires(const base::Time& time, const base::Time& now) {
  if (time.IsZero()) return "";
  return SecondsDurationText(time.Sub(now.IsZero() ? base::Time::Now() : now));
}

std::string FormatDNSInventoryTarget(std::string_view network_id, std::string_view network_name,
                                     std::string_view target_id) {
  const std::string_view target = base::TrimSpace(target_id);
  if (target.empty()) return "";
  const std::string_view id = base::TrimSpace(network_id);
  const std::string selector = id.empty() ? "" : "net:" + std::string(id);
  return FormatTargetDisplayName(selector, network_name, target);
}

Spans FormatDNSInventoryState(const runshared::DNSNetworkInventoryViewSnapshot& view) {
  if (view.valid && view.refreshing) {
    return {{"Ready", Color::kGreen}, Plain(", "), {"refreshing", Color::kCyan}};
  }
  if (view.valid) return {{"Ready", Color::kGreen}};
  if (view.refreshing) return {{"Refreshing", Color::kCyan}};
  return {{"Unavailable", Color::kYellow}};
}

std::vector<std::string> DNSSuffixLines(const std::vector<std::string>& match,
                                        const std::vector<std::string>& search,
                                        const std::vector<std::string>& reverse) {
  std::vector<std::string> lines;
  for (const std::string& domain : match) lines.push_back("M:" + domain);
  for (const std::string& domain : search) lines.push_back("S:" + domain);
  for (const std::string& zone : reverse) lines.push_back("R:" + zone);
  return lines;
}

Spans JoinSpanLines(const std::vector<Spans>& lines) {
  Spans out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back(Plain("\n"));
    out.insert(out.end(), lines[i].begin(), lines[i].end());
  }
  return out;
}

}  // namespace cv::corva
