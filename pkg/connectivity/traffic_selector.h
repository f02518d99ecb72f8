// Port ranges and traffic selectors: which services, protocol and ports a policy route carries.
// A normalised selector is the form that route identities hash, so normalisation is fixed:
// service ids trimmed, de-duplicated and sorted; port ranges sorted and merged; the protocol
// trimmed and lower-cased.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace cv::connectivity {

// Ports start to end, both included. An end of 0 stands for start.
struct PortRange {
  std::uint16_t start = 0;
  std::uint16_t end = 0;

  // A JSON string: "443" when start and end are equal, else "1000-2000". Fails for a start of
  // 0 and for an end below the start.
  base::Result<nlohmann::ordered_json> MarshalJSON() const;
  // Only a JSON string, read with ParsePortRange.
  base::Error UnmarshalJSON(const nlohmann::ordered_json& json);

  friend bool operator==(const PortRange&, const PortRange&) = default;
};

// "80" or "1000-2000", blanks allowed around the numbers; every port in 1..65535.
base::Result<PortRange> ParsePortRange(std::string_view text);

// Every key is left out of the JSON form when empty: "serviceIds", "protocol", "sourcePorts",
// "destinationPorts".
struct TrafficSelector {
  std::vector<std::string> service_ids;
  std::string protocol;
  std::vector<PortRange> source_ports;
  std::vector<PortRange> destination_ports;

  friend bool operator==(const TrafficSelector&, const TrafficSelector&) = default;
};

// The normalised selector of these parts. Any protocol text is accepted.
base::Result<TrafficSelector> NormalizeTrafficSelector(
    std::span<const std::string> service_ids, std::string_view protocol,
    std::span<const PortRange> source_ports, std::span<const PortRange> destination_ports);

// Appends the canonical JSON text (RFC 8785) of the selector's JSON form, written directly: the
// text base::Canonicalize gives for it. Fails as the JSON form or Canonicalize would: for a port
// range that MarshalJSON refuses, for text that is not UTF-8 ("invalid UTF-8 in string").
base::Error AppendCanonicalSelector(std::string& out, const TrafficSelector& selector);

// nlohmann conversions. to_json throws nlohmann's other_error for a range that MarshalJSON
// refuses, from_json for what UnmarshalJSON refuses; base::Decode turns the latter into an
// Error.
void to_json(nlohmann::ordered_json& json, const PortRange& range);
void from_json(const nlohmann::ordered_json& json, PortRange& range);
void to_json(nlohmann::ordered_json& json, const TrafficSelector& selector);
void from_json(const nlohmann::ordered_json& json, TrafficSelector& selector);

}  // namespace cv::connectivity
