#include "pkg/platform/platnet/route_target.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "base/strings.h"

namespace cv::platnet {
namespace {

// The address of raw bytes (IPv4-mapped as IPv4), or nothing for another length.
std::optional<base::Addr> RawAddr(const RawAddress& raw) {
  std::optional<base::Addr> addr = base::AddrFromSlice(raw.bytes);
  if (!addr) return std::nullopt;
  return addr->Unmap();
}

// How the host's APIs print address bytes: "<nil>" for none, "?" and hexadecimal for a bad
// length.
std::string RawText(const RawAddress& raw) {
  if (raw.bytes.empty()) return "<nil>";
  if (std::optional<base::Addr> addr = RawAddr(raw)) return addr->String();
  std::string text = "?";
  for (std::uint8_t byte : raw.bytes) text += fmt::format("{:02x}", byte);
  return text;
}

base::Error AddrError(std::string_view text, std::string_view message) {
  return base::Errorf("address {}: {}", text, message);
}

}  // namespace

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view text) {
  std::string_view host;
  std::size_t colon;
  if (text.starts_with('[')) {
    const std::size_t end = text.find(']');
    if (end == std::string_view::npos) return AddrError(text, "missing ']' in address");
    if (end + 1 == text.size()) return AddrError(text, "missing port in address");
    if (text[end + 1] != ':') return AddrError(text, "missing port in address");
    host = text.substr(1, end - 1);
    colon = end + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string_view::npos) return AddrError(text, "missing port in address");
    if (text.find(':') != colon) return AddrError(text, "too many colons in address");
    host = text.substr(0, colon);
  }
  const std::string_view port = text.substr(colon + 1);
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return AddrError(text, "unexpected bracket in address");
  }
  return std::pair<std::string, std::string>(host, port);
}

base::Result<std::string> RouteLookupHost(std::string_view target) {
  std::string part(target);
  if (target.find("://") != std::string_view::npos) {
    auto url = boost::urls::parse_uri(target);
    if (!url) {
      return base::Errorf("parse route target {}: {}", base::Quote(target), url.error().message());
    }
    part = std::string(url->encoded_host_and_port());
  }
  if (auto split = SplitHostPort(part); split.ok()) part = split->first;
  std::string_view host = part;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return std::string(host);
}

bool AddrMatchesNetwork(const base::Addr& addr, std::string_view network) {
  if (network == "ip4" || network == "tcp4" || network == "udp4") return addr.Is4();
  if (network == "ip6" || network == "tcp6" || network == "udp6") return addr.Is6();
  return true;
}

ResolvedTargets ResolveRouteTargets(const base::Context& ctx, std::string_view network,
                                    std::string_view target, const LookupHostFunc& lookup_host) {
  ResolvedTargets resolved;
  base::Result<std::string> host = RouteLookupHost(target);
  if (!host.ok()) {
    resolved.error = host.error();
    return resolved;
  }
  resolved.label = *host;
  if (base::Result<base::Addr> literal = base::ParseAddr(*host); literal.ok()) {
    if (!AddrMatchesNetwork(*literal, network)) {
      resolved.error =
          base::Errorf("target {} does not match network {}", literal->String(), network);
    } else {
      resolved.addresses.push_back(*literal);
    }
    return resolved;
  }
  base::Result<std::vector<base::Addr>> answers = lookup_host(ctx, *host);
  if (!answers.ok()) {
    resolved.error = base::Errorf("resolve {}: {}", *host, answers.error());
    return resolved;
  }
  for (const base::Addr& answer : *answers) {
    base::Addr addr = answer.Unmap();
    if (AddrMatchesNetwork(addr, network)) resolved.addresses.push_back(std::move(addr));
  }
  if (resolved.addresses.empty()) {
    resolved.error = base::Errorf("resolve {}: no address matches network {}", *host, network);
  }
  return resolved;
}

ResolvedTargets RouteTargets(const base::Context& ctx, const RouteTarget& target,
                             const LookupHostFunc& lookup_host) {
  ResolvedTargets resolved;
  if (const auto* addr = std::get_if<base::Addr>(&target)) {
    resolved.label = addr->String();
    if (!addr->IsValid()) {
      resolved.error = base::Errorf("invalid route target {}", addr->String());
    } else {
      resolved.addresses.push_back(addr->Unmap());
    }
  } else if (const auto* raw = std::get_if<RawAddress>(&target)) {
    resolved.label = RawText(*raw);
    if (std::optional<base::Addr> addr = RawAddr(*raw)) {
      resolved.addresses.push_back(*addr);
    } else {
      resolved.error = base::Errorf("invalid route target {}", RawText(*raw));
    }
  } else {
    resolved = ResolveRouteTargets(ctx, "tcp", std::get<std::string>(target), lookup_host);
  }
  return resolved;
}

std::string RouteTargetLabel(const RouteTarget& target) {
  if (const auto* addr = std::get_if<base::Addr>(&target)) return addr->String();
  if (const auto* raw = std::get_if<RawAddress>(&target)) return RawText(*raw);
  const std::string& text = std::get<std::string>(target);
  base::Result<std::string> host = RouteLookupHost(text);
  return host.ok() ? *host : text;
}

}  // namespace cv::platnet
