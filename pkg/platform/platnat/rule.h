// A source NAT rule: packets from Source to Destination leave with TranslatedSource as their
// source address. Plain value, compared and hashed field by field.
#pragma once

#include <cstddef>
#include <functional>

#include "base/netip.h"

namespace cv::platnat {

struct Rule {
  base::Prefix source;
  base::Prefix destination;
  base::Addr translated_source;

  // Both prefixes are set IPv4 prefixes and the translated source is a plain IPv4 global unicast
  // address (not 0.0.0.0, 255.255.255.255, loopback, multicast or link-local; private and shared
  // ranges are fine).
  bool Valid() const;

  friend bool operator==(const Rule&, const Rule&) = default;
};

}  // namespace cv::platnat

template <>
struct std::hash<cv::platnat::Rule> {
  std::size_t operator()(const cv::platnat::Rule& rule) const noexcept;
};
