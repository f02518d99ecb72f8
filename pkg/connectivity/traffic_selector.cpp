#include "pkg/connectivity/traffic_selector.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "base/canonical_json.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"

namespace cv::connectivity {
namespace {

using base::Errorf;
using base::Json;

const base::Error kErrInvalidSyntax = base::Error::New("invalid syntax");
const base::Error kErrOutOfRange = base::Error::New("value out of range");

// A decimal number in 1..65535, nothing else (no sign, no blanks inside).
base::Result<std::uint16_t> ParsePort(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return base::Error::New("port must not be empty");
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Errorf("invalid port {}: {}", base::Quote(text), kErrInvalidSyntax);
  }
  unsigned long value = 0;
  std::from_chars_result parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parsed.ec != std::errc() || value > std::numeric_limits<std::uint16_t>::max()) {
    return Errorf("invalid port {}: {}", base::Quote(text), kErrOutOfRange);
  }
  if (value == 0) return base::Error::New("port must be greater than zero");
  return static_cast<std::uint16_t>(value);
}

base::Error EndBelowStart(int end, int start) {
  return Errorf("port range end {} is lower than start {}", end, start);
}

// The range with an end of 0 read as its start; fails for a range that no text can express.
base::Result<PortRange> Canonical(PortRange range) {
  if (range.start == 0) return base::Error::New("port range start must be greater than zero");
  if (range.end == 0) range.end = range.start;
  if (range.end < range.start) return EndBelowStart(range.end, range.start);
  return range;
}

// "443" or "1000-2000", for a canonical range.
std::string CanonicalText(const PortRange& range) {
  if (range.start == range.end) return std::to_string(range.start);
  return fmt::format("{}-{}", range.start, range.end);
}

// Sorted by start, then end; overlapping and adjacent ranges merged.
base::Result<std::vector<PortRange>> NormalizePortRanges(std::span<const PortRange> ranges) {
  std::vector<PortRange> sorted;
  sorted.reserve(ranges.size());
  for (const PortRange& range : ranges) {
    CV_ASSIGN_OR_RETURN(PortRange canonical, Canonical(range));
    sorted.push_back(canonical);
  }
  std::sort(sorted.begin(), sorted.end(), [](const PortRange& a, const PortRange& b) {
    return std::pair(a.start, a.end) < std::pair(b.start, b.end);
  });
  std::vector<PortRange> merged;
  for (const PortRange& range : sorted) {
    // int arithmetic: an end of 65535 has no successor port.
    if (merged.empty() || int{range.start} > int{merged.back().end} + 1) {
      merged.push_back(range);
    } else {
      merged.back().end = std::max(merged.back().end, range.end);
    }
  }
  return merged;
}

// Trimmed, without repeats, sorted by bytes; a blank entry fails with "<label> must not be
// empty".
base::Result<std::vector<std::string>> NormalizeStringSet(std::span<const std::string> values,
                                                          std::string_view label) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const std::string& value : values) {
    std::string_view trimmed = base::TrimSpace(value);
    if (trimmed.empty()) return Errorf("{} must not be empty", label);
    out.emplace_back(trimmed);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

template <class V>
void Fields(V& v, base::RecordOf<TrafficSelector> auto& r) {
  v.OmitEmpty("serviceIds", r.service_ids);
  v.OmitEmpty("protocol", r.protocol);
  v.OmitEmpty("sourcePorts", r.source_ports);
  v.OmitEmpty("destinationPorts", r.destination_ports);
}

}  // namespace

base::Result<Json> PortRange::MarshalJSON() const {
  CV_ASSIGN_OR_RETURN(PortRange range, Canonical(*this));
  return Json(CanonicalText(range));
}

base::Error PortRange::UnmarshalJSON(const Json& json) {
  if (!json.is_string()) return base::Error::New("port range must be a JSON string");
  CV_ASSIGN_OR_RETURN(*this, ParsePortRange(json.get_ref<const std::string&>()));
  return base::Error();
}

base::Result<PortRange> ParsePortRange(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return base::Error::New("port range must not be empty");
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos && text.find('-', dash + 1) != std::string_view::npos) {
    return Errorf("invalid port range {}", base::Quote(text));
  }
  CV_ASSIGN_OR_RETURN(std::uint16_t start, ParsePort(text.substr(0, dash)));
  std::uint16_t end = start;
  if (dash != std::string_view::npos) {
    CV_ASSIGN_OR_RETURN(end, ParsePort(text.substr(dash + 1)));
  }
  if (end < start) return EndBelowStart(end, start);
  return PortRange{start, end};
}

base::Result<TrafficSelector> NormalizeTrafficSelector(
    std::span<const std::string> service_ids, std::string_view protocol,
    std::span<const PortRange> source_ports, std::span<const PortRange> destination_ports) {
  TrafficSelector selector;
  CV_ASSIGN_OR_RETURN(selector.service_ids, NormalizeStringSet(service_ids, "service ID"));
  base::Result<std::vector<PortRange>> source = NormalizePortRanges(source_ports);
  if (!source.ok()) return Errorf("source ports: {}", source.error());
  base::Result<std::vector<PortRange>> destination = NormalizePortRanges(destination_ports);
  if (!destination.ok()) return Errorf("destination ports: {}", destination.error());
  selector.source_ports = std::move(source).value();
  selector.destination_ports = std::move(destination).value();
  selector.protocol = base::ToLower(base::TrimSpace(protocol));
  return selector;
}

base::Error AppendCanonicalSelector(std::string& out, const TrafficSelector& selector) {
  // The members in canonical order (their names are ASCII, so byte order), empty ones left out.
  char separator = '{';
  const auto member = [&](std::string_view name) {
    out += separator;
    separator = ',';
    out += '"';
    out += name;
    out += "\":";
  };
  const auto ranges = [&](const std::vector<PortRange>& ranges) -> base::Error {
    out += '[';
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      CV_ASSIGN_OR_RETURN(PortRange range, Canonical(ranges[i]));
      if (i > 0) out += ',';
      out += '"';
      out += CanonicalText(range);
      out += '"';
    }
    out += ']';
    return {};
  };
  if (!selector.destination_ports.empty()) {
    member("destinationPorts");
    CV_RETURN_IF_ERROR(ranges(selector.destination_ports));
  }
  if (!selector.protocol.empty()) {
    member("protocol");
    CV_RETURN_IF_ERROR(base::AppendCanonicalString(out, selector.protocol));
  }
  if (!selector.service_ids.empty()) {
    member("serviceIds");
    out += '[';
    for (std::size_t i = 0; i < selector.service_ids.size(); ++i) {
      if (i > 0) out += ',';
      CV_RETURN_IF_ERROR(base::AppendCanonicalString(out, selector.service_ids[i]));
    }
    out += ']';
  }
  if (!selector.source_ports.empty()) {
    member("sourcePorts");
    CV_RETURN_IF_ERROR(ranges(selector.source_ports));
  }
  if (separator == '{') out += '{';
  out += '}';
  return {};
}

void to_json(Json& json, const PortRange& range) {
  base::Result<Json> encoded = range.MarshalJSON();
  if (!encoded.ok()) throw Json::other_error::create(501, encoded.error().Message(), nullptr);
  json = std::move(encoded).value();
}

void from_json(const Json& json, PortRange& range) {
  if (base::Error err = range.UnmarshalJSON(json)) {
    throw Json::other_error::create(501, err.Message(), &json);
  }
}

CV_DEFINE_JSON(TrafficSelector)

}  // namespace cv::connectivity
