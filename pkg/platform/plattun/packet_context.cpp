#include "pkg/platform/plattun/packet_context.h"

namespace cv::plattun {

const base::Result<platpacket::Packet>& PacketContext::ParsedPacket() {
  if (!parsed_) parsed_.emplace(platpacket::ParsePacket(raw_));
  return *parsed_;
}

}  // namespace cv::plattun
