// Rules and services for the firewall's tests and benchmarks. Header-only so that it stays out
// of the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/netip.h"
#include "pkg/platform/platfw/rule.h"

namespace cv::platfw::testing {

inline bool IsIPv6Prefix(std::string_view prefix) {
  return prefix.find(':') != std::string_view::npos;
}

// A rule whose family follows its source prefix.
inline Rule MakeRule(std::string_view src, std::string_view dst,
                     std::optional<ServiceMatch> service = {}, bool deny = false) {
  return Rule{.family = IsIPv6Prefix(src) ? platpacket::kFamilyIPv6 : platpacket::kFamilyIPv4,
              .src = base::MustParsePrefix(src),
              .dst = base::MustParsePrefix(dst),
              .service = service,
              .deny = deny};
}

inline Rule DenyRule(std::string_view src, std::string_view dst,
                     std::optional<ServiceMatch> service = {}) {
  return MakeRule(src, dst, service, /*deny=*/true);
}

inline ServiceMatch ToPort(std::uint8_t protocol, std::uint16_t port) {
  return ServiceMatch{.protocol = platpacket::Protocol(protocol), .port = port, .has_port = true};
}

inline ServiceMatch FromPort(std::uint8_t protocol, std::uint16_t port) {
  return ServiceMatch{
      .protocol = platpacket::Protocol(protocol), .src_port = port, .has_src_port = true};
}

inline ServiceMatch AnyPort(std::uint8_t protocol) {
  return ServiceMatch{.protocol = platpacket::Protocol(protocol)};
}

}  // namespace cv::platfw::testing
