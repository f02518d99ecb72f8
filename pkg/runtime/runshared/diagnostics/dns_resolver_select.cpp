#include "pkg/runtime/runshared/diagnostics/dns_resolver_select.h"

#include <fmt/format.h>
#include <charconv>

#include <optional>
#include <string>

#include "base/strings.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::runshared {
namespace {

// An unsigned decimal number; none for any other text (a sign, blanks, overflow).
std::optional<std::uint64_t> DecimalID(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first resolver the selector names, or none.
std::optional<std::size_t> FindResolver(const std::vector<DNSSourceResolverSnapshot>& resolvers,
                                        std::string_view selector) {
  const std::optional<std::uint64_t> id = DecimalID(selector);
  const std::string lower = base::ToLower(selector);
  for (std::size_t i = 0; i < resolvers.size(); ++i) {
    if (id ? resolvers[i].id == *id : base::ToLower(resolvers[i].source) == lower) return i;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::size_t> SelectDNSResolver(const std::vector<DNSSourceResolverSnapshot>& resolvers,
                                            std::string_view selector) {
  const std::string_view trimmed = base::TrimSpace(selector);
  if (trimmed.empty()) return base::Error::New("DNS resolver selector is empty");
  const std::optional<std::size_t> found = FindResolver(resolvers, trimmed);
  if (!found) return base::Errorf("{}: {}", ErrDNSResolverNotFound, base::Quote(trimmed));
  return *found;
}

base::Result<DNSCacheClearResult> ClearDNSCaches(
    const std::vector<DNSSourceResolverSnapshot>& resolvers, std::string_view selector,
    std::string_view scope, const DNSCacheClearer& clear) {
  const bool response = scope == "all" || scope == "cache";
  const bool adaptive = scope == "all" || scope == "adaptive-cache";
  const std::string wanted = base::ToLower(base::TrimSpace(selector));
  std::vector<const DNSSourceResolverSnapshot*> chosen;
  if (wanted.empty() || wanted == "all") {
    for (const DNSSourceResolverSnapshot& resolver : resolvers) chosen.push_back(&resolver);
  } else if (std::optional<std::size_t> found = FindResolver(resolvers, wanted)) {
    chosen.push_back(&resolvers[*found]);
  } else {
    return base::Errorf("resolver {} not found", base::Quote(wanted));
  }
  DNSCacheClearResult total;
  if (!response && !adaptive) return total;
  for (const DNSSourceResolverSnapshot* resolver : chosen) {
    const DNSCacheClearResult cleared = clear(resolver->id, response, adaptive);
    if (response) total.response_cache_cleared += cleared.response_cache_cleared;
    if (adaptive && resolver->implementation != "local") {
      total.adaptive_cache_cleared += cleared.adaptive_cache_cleared;
    }
  }
  return total;
}

}  // namespace cv::runshared
