#include "cmd/corva/cmd/state_words.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/strings.h"

namespace cv::corva {
namespace {

struct Word {
  std::string_view raw;
  std::string_view shown;
  Color color;
};

constexpr std::array kRuntimeWords{
    Word{"Up", "Active", Color::kGreen},
    Word{"Down", "Inactive", Color::kWhite},
    Word{"", "Inactive", Color::kNone},
    Word{"Error", "Error", Color::kRed},
    Word{"Broken", "Broken", Color::kRed},
    Word{"NoPeers", "No Peers Available", Color::kWhite},
    Word{"Timeout", "Timeout", Color::kYellow},
    Word{"Degraded", "Degraded", Color::kYellow},
    Word{"Activating", "Activating", Color::kWhite},
    Word{"NoSelection", "No Selection", Color::kWhite},
    Word{"Deactivating", "Deactivating", Color::kWhite},
    Word{"Reactivating", "Reactivating", Color::kWhite},
    Word{"Unregistered", "Unregistered", Color::kBlue},
    Word{"Unknown", "Unknown", Color::kNone},
};

constexpr std::array kTunnelWords{
    Word{"up", "Up", Color::kGreen},
    Word{"down", "Down", Color::kWhite},
    Word{"failed", "Failed", Color::kRed},
    Word{"starting", "Starting", Color::kYellow},
    Word{"stopping", "Stopping", Color::kYellow},
    Word{"configuring", "Configuring", Color::kYellow},
    Word{"waitingForAddress", "Waiting For Address", Color::kYellow},
};

constexpr std::array kUplinkWords{
    Word{"Up", "Up", Color::kGreen},
    Word{"Idle", "Idle", Color::kWhite},
    Word{"Registered", "Registered", Color::kWhite},
    Word{"Terminated", "Terminated", Color::kWhite},
    Word{"Connected", "Connected", Color::kBlue},
    Word{"Unregistered", "Unregistered", Color::kBlue},
    Word{"Disconnected", "Disconnected", Color::kRed},
    Word{"Disconnecting", "Disconnecting", Color::kYellow},
    Word{"Initializing System", "Initializing System", Color::kYellow},
};

constexpr std::array kPeerLinkWords{
    Word{"up", "Active (%s)", Color::kGreen},
    Word{"down", "Inactive", Color::kWhite},
    Word{"broken", "Broken", Color::kRed},
    Word{"offline", "Offline", Color::kWhite},
    Word{"standby", "Standby", Color::kWhite},
    Word{"timedOut", "Timeout", Color::kRed},
    Word{"activating", "Activating", Color::kYellow},
    Word{"restricted", "Restricted", Color::kWhite},
    Word{"noSelection", "No Selection", Color::kWhite},
    Word{"deactivating", "Deactivating", Color::kYellow},
};

template <std::size_t N>
const Word* Find(const std::array<Word, N>& words, std::string_view raw) {
  for (const Word& word : words) {
    if (word.raw == raw) return &word;
  }
  return nullptr;
}

}  // namespace

std::string HumanRuntimeStatus(std::string_view status) {
  const Word* word = Find(kRuntimeWords, status);
  return std::string(word != nullptr ? word->shown : base::TrimSpace(status));
}

Span ColorizeState(std::string_view status) {
  const Word* word = Find(kRuntimeWords, status);
  return Span{HumanRuntimeStatus(status), word != nullptr ? word->color : Color::kNone};
}

std::string HumanTunnelState(std::string_view state) {
  if (state.empty()) state = "down";
  const Word* word = Find(kTunnelWords, state);
  return std::string(word != nullptr ? word->shown : base::TrimSpace(state));
}

Span ColorizedTunnelState(std::string_view state) {
  if (state.empty()) state = "down";
  const Word* word = Find(kTunnelWords, state);
  return Span{HumanTunnelState(state), word != nullptr ? word->color : Color::kWhite};
}

Span ColorizedUplinkState(std::string_view state) {
  const Word* word = Find(kUplinkWords, state);
  return Span{std::string(state), word != nullptr ? word->color : Color::kNone};
}

Span PeerLinkState(std::string_view status, std::string_view link_type) {
  const Word* word = Find(kPeerLinkWords, status);
  if (word == nullptr) return Span{"Unknown", Color::kWhite};
  if (word->raw == "up") return Span{fmt::format("Active ({})", link_type), word->color};
  return Span{std::string(word->shown), word->color};
}

Span ColorizedProfileDetail(std::string_view text) {
  if (base::TrimSpace(text).empty()) return Span{};
  return Span{std::string(text), Color::kWhite};
}

std::string DurationString(double milliseconds) {
  if (milliseconds == 0) return "";
  if (milliseconds >= 1000) return fmt::format("{:.1f}  s", milliseconds / 1000);
  if (milliseconds >= 1) return fmt::format("{:.1f} ms", milliseconds);
  const double micros = milliseconds * 1000;
  if (micros >= 1) return fmt::format("{:.1f} µs", micros);
  return fmt::format("{:.1f} ns", micros * 1000);
}

std::string ThroughputString(std::uint64_t bits_per_second) {
  if (bits_per_second < 1000) return fmt::format("{}  bps", bits_per_second);
  double value = static_cast<double>(bits_per_second) / 1000;
  if (value < 1000) return fmt::format("{:.1f} kbps", value);
  value /= 1000;
  if (value < 1000) return fmt::format("{:.1f} Mbps", value);
  return fmt::format("{:.1f} gbps", value / 1000);
}

std::string RelativeRecentString(const base::Time& time, const base::Time& now) {
  const base::Duration age = time > now ? base::Duration::zero() : now.Sub(time);
  const auto seconds = std::chrono::round<std::chrono::seconds>(age).count();
  if (seconds < 10) return "now";
  if (seconds < 60) return fmt::format("{} seconds ago", seconds);
  if (seconds >= 3600) {
    const auto hours = seconds / 3600;
    return hours == 1 ? "1 hour ago" : fmt::format("{} hours ago", hours);
  }
  const auto minutes = seconds / 60;
  return minutes == 1 ? "1 minute ago" : fmt::format("{} minutes ago", minutes);
}

std::string ConnectionString(const std::optional<base::Time>& time, const base::Time& now) {
  if (!time || time->IsZero()) return "";
  if (now.Sub(*time) >= std::chrono::hours(24)) return FormatAbsoluteTime(*time);
  return RelativeRecentString(*time, now);
}

std::pair<std::string, std::string> NodeThroughputStrings(const runshared::Node& node) {
  if (node.effective_link_status != "up") return {};
  if (!node.throughput) return {ThroughputString(0), ThroughputString(0)};
  return {ThroughputString(node.throughput->rx_bps), ThroughputString(node.throughput->tx_bps)};
}

std::string SecondsDurationText(base::Duration span) {
  const std::int64_t nanos = std::max<std::int64_t>(span.count(), 0);
  const std::int64_t seconds = nanos / 1'000'000'000 + (nanos % 1'000'000'000 >= 500'000'000);
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m{}s", seconds / 60, seconds % 60);
  return fmt::format("{}h{}m{}s", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::string FormatAbsoluteTime(const base::Time& time) {
  if (time.IsZero()) return "";
  return base::FormatRFC3339(time.Local());
}

}  // namespace cv::corva
