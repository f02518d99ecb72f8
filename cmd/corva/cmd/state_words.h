// The words and colours of runtime, tunnel, uplink and peer-link states, and the text forms of
// durations, throughputs and recent times that the views share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"
#include "cmd/corva/cmd/spans.h"
#include "pkg/runtime/runshared/records/node.h"

namespace cv::corva {

std::string HumanRuntimeStatus(std::string_view status);
Span ColorizeState(std::string_view status);
std::string HumanTunnelState(std::string_view state);
Span ColorizedTunnelState(std::string_view state);
Span ColorizedUplinkState(std::string_view state);
// The peer Link column of a node's effective link status ("Active (direct)" for "up").
Span PeerLinkState(std::string_view status, std::string_view link_type);
// Empty for blank text; otherwise the text, untrimmed, in white.
Span ColorizedProfileDetail(std::string_view text);

std::string DurationString(double milliseconds);
// Whole seconds, halves away from zero, a negative span as 0: "45s", "2m0s", "26h3m4s".
std::string SecondsDurationText(base::Duration span);
std::string ThroughputString(std::uint64_t bits_per_second);
std::string RelativeRecentString(const base::Time& time, const base::Time& now);
std::string ConnectionString(const std::optional<base::Time>& time, const base::Time& now);
// Rx and Tx texts: empty unless the node's link is up, 0 bps without a throughput record.
std::pair<std::string, std::string> NodeThroughputStrings(const runshared::Node& node);

// The zero time is empty; others are the local time as RFC 3339 to the second.
std::string FormatAbsoluteTime(const base::Time& time);

}  // namespace cv::corva
