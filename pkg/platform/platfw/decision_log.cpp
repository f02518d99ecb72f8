#include "pkg/platform/platfw/decision_log.h"

#include <fmt/format.h>

#include <cctype>
#include <iterator>
#include <string>

namespace cv::platfw {
namespace {

// Everything a row needs, formatted only when the logger lets the record through.
struct DecisionRow {
  plattun::Direction direction;
  std::size_t length;
  const platpacket::Packet* packet;
  bool allow;
  std::string_view reason;
  const Rule* rule;
};

std::string DirectionMark(plattun::Direction direction) {
  if (direction == plattun::kDirectionInbound) return "IN  <<";
  if (direction == plattun::kDirectionOutbound) return "OUT >>";
  std::string mark(direction);
  for (char& c : mark) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return fmt::format("{:<6}", mark);
}

std::string Meta(const platpacket::Packet* packet) {
  if (packet == nullptr) return "-";
  std::string meta;
  if (packet->has_icmp) {
    meta = fmt::format("icmp={}/{}", packet->icmp_type, packet->icmp_code);
    if (packet->has_icmp_id) meta += fmt::format("/{}", packet->icmp_id);
  }
  if (packet->fragmented) {
    if (!meta.empty()) meta += ",";
    meta += fmt::format("frag={}", packet->fragment_offset);
  }
  return meta.empty() ? "-" : meta;
}

std::string Endpoint(const platpacket::Packet& packet, const base::Addr& addr, std::uint16_t port) {
  if (packet.has_ports) {
    return fmt::format("{}/{}", packet.protocol, base::AddrPortFrom(addr, port).String());
  }
  return fmt::format("{}/{}", packet.protocol, addr.String());
}

std::string Flow(const platpacket::Packet* packet) {
  if (packet == nullptr) return "-";
  return Endpoint(*packet, packet->src, packet->src_port) + ">" +
         Endpoint(*packet, packet->dst, packet->dst_port);
}

std::string RuleText(const Rule* rule) {
  if (rule == nullptr) return "-";
  std::string text = fmt::format("{}/{}->{}", rule->family, rule->src, rule->dst);
  if (rule->service) text += "/" + rule->service->String();
  return text;
}

}  // namespace
}  // namespace cv::platfw

template <>
struct fmt::formatter<cv::platfw::DecisionRow> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }

  template <class Ctx>
  auto format(const cv::platfw::DecisionRow& row, Ctx& ctx) const {
    using namespace cv::platfw;
    // Each column is " key=value" filled with spaces to its width; values are never cut.
    return fmt::format_to(ctx.out(), "{} {} {:<25} {:<10} {:<24} {:<92} rule={}",
                          DirectionMark(row.direction), row.allow ? "PASS" : "DROP",
                          fmt::format("why={}", row.reason), fmt::format("len={}", row.length),
                          "meta=" + Meta(row.packet), "flow=" + Flow(row.packet),
                          RuleText(row.rule));
  }
};

namespace cv::platfw {

void LogPacketDecision(const logging::Logger& log, plattun::Direction direction, std::size_t length,
                       const platpacket::Packet* packet, bool allow, std::string_view reason,
                       const Rule* rule) {
  log.Silly(DecisionRow{direction, length, packet, allow, reason, rule});
}

}  // namespace cv::platfw
