#include "pkg/dnsmsg/message.h"

#include <algorithm>

namespace cv::dnsmsg {

bool IsKnownOpcode(std::uint8_t opcode) {
  return opcode == kOpcodeQuery || opcode == kOpcodeIQuery || opcode == kOpcodeStatus ||
         opcode == kOpcodeNotify || opcode == kOpcodeUpdate || opcode == kOpcodeStateful;
}

std::size_t AdvertisedUDPSize(const Message& m) {
  if (!m.edns) return kMinUDPSize;
  return std::max<std::size_t>(m.edns->udp_size, kMinUDPSize);
}

std::optional<Edns> ReplyEdns(const Message& query) {
  if (!query.edns) return std::nullopt;
  Edns edns;
  edns.udp_size = query.edns->udp_size;
  edns.dnssec_ok = query.edns->dnssec_ok;
  return edns;
}

void MatchReplyEdns(Message& reply, const Message& query) {
  if (query.edns.has_value() == reply.edns.has_value()) return;
  reply.edns = ReplyEdns(query);
  reply.wire.clear();
}

Message MakeReply(const Message& query) {
  Message reply;
  reply.header.id = query.header.id;
  reply.header.opcode = query.header.opcode;
  reply.header.response = true;
  if (query.header.opcode == kOpcodeQuery) {
    reply.header.recursion_desired = query.header.recursion_desired;
    reply.header.checking_disabled = query.header.checking_disabled;
    reply.edns = ReplyEdns(query);
  }
  reply.question = query.question;
  return reply;
}

}  // namespace cv::dnsmsg
