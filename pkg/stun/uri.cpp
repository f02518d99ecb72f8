#include "pkg/stun/uri.h"

#include <fmt/format.h>

#include <charconv>

#include "base/netip.h"
#include "base/strings.h"

namespace cv::stun {
namespace {

// unreserved / pct-encoded / sub-delims of RFC 3986's reg-name.
bool RegNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

base::Error Bad(std::string_view text, std::string_view why) {
  return base::Errorf("invalid STUN URI {}: {}", base::Quote(text), why);
}

}  // namespace

std::string URI::HostPort() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<URI> ParseURI(std::string_view text) {
  URI uri;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Bad(text, "no scheme");
  uri.scheme = std::string(text.substr(0, colon));
  if (uri.scheme == "stun") {
    uri.port = 3478;
  } else if (uri.scheme == "stuns") {
    uri.port = 5349;
  } else {
    return Bad(text, "scheme is neither stun nor stuns");
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.find('?') != std::string_view::npos) return Bad(text, "a query is not allowed");
  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return Bad(text, "unclosed IPv6 literal");
    const std::string_view literal = rest.substr(1, close - 1);
    auto addr = base::ParseAddr(literal);
    if (!addr.ok() || !addr->Is6() || !addr->Zone().empty()) {
      return Bad(text, "invalid IPv6 literal");
    }
    uri.host = std::string(literal);
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Bad(text, "junk after the host");
      port_text = rest.substr(1);
      if (port_text.empty()) return Bad(text, "empty port");
    }
  } else {
    const std::size_t port_colon = rest.find(':');
    uri.host = std::string(rest.substr(0, port_colon));
    if (port_colon != std::string_view::npos) {
      port_text = rest.substr(port_colon + 1);
      if (port_text.empty()) return Bad(text, "empty port");
    }
    if (uri.host.empty()) return Bad(text, "empty host");
    for (char c : uri.host) {
      if (!RegNameChar(c)) return Bad(text, "invalid host");
    }
  }
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535 ||
        port_text.front() == '+') {
      return Bad(text, "invalid port");
    }
    uri.port = static_cast<std::uint16_t>(value);
  }
  return uri;
}

}  // namespace cv::stun
