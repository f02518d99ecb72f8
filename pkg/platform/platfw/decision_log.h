// The firewall's per-packet decision log: one row at level silly per decision of the engine's
// own, formatted only when a silly record goes somewhere.
#pragma once

#include <cstddef>

#include "logging/logger.h"
#include "pkg/platform/platfw/rule.h"
#include "pkg/platform/platpacket/packet.h"
#include "pkg/platform/plattun/packet_context.h"

namespace cv::platfw {

// Writes the row of one decision at level silly, formatting it only when the record goes
// somewhere: direction mark, PASS or DROP, then why=, len=, meta=, flow= and rule= columns.
// packet and rule may be null: a packet that failed to parse is logged without its details, a
// decision without a rule shows "-".
void LogPacketDecision(const logging::Logger& log, plattun::Direction direction, std::size_t length,
                       const platpacket::Packet* packet, bool allow, std::string_view reason,
                       const Rule* rule);

}  // namespace cv::platfw
