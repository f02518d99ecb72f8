#include "pkg/profiles/controller_host.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "base/netip.h"
#include "base/strings.h"

namespace cv::profiles {
namespace {

constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

bool IsDNSName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxNameLength) return false;
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    if (name.empty()) return false;
  }
  return true;
}

bool IsPort(std::string_view text) {
  std::uint16_t port = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return !text.empty() && text.front() != '0' && ec == std::errc() &&
         ptr == text.data() + text.size();
}

bool IsHost(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && IsPort(rest.substr(1)))) return false;
    base::Result<base::Addr> addr = base::ParseAddr(host.substr(1, close - 1));
    return addr.ok() && addr->Is6() && addr->Zone().empty();
  }
  if (base::Result<base::Addr> addr = base::ParseAddr(host); addr.ok()) {
    return addr->Zone().empty();  // a bare IP literal, IPv6 included
  }
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (!IsPort(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  if (base::Result<base::Addr> addr = base::ParseAddr(host); addr.ok()) {
    return addr->Is4();
  }
  return IsDNSName(host);
}

}  // namespace

base::Error ValidateControllerHost(std::string_view host) {
  if (IsHost(host)) return {};
  return base::Errorf("invalid controller host {}", base::Quote(host));
}

}  // namespace cv::profiles
