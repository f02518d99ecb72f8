// libFuzzer target: any byte string goes through ParsePacket, the typed views and the parse of
// an ICMP error's quote. Out-of-bounds reads are caught by the address sanitizer; views that
// leave the input abort the run.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/platform/platpacket/packet.h"

namespace {

using cv::platpacket::ByteView;
using cv::platpacket::Packet;

void CheckInside(ByteView view, ByteView input) {
  if (view.empty()) return;
  if (view.data() < input.data() || view.data() + view.size() > input.data() + input.size()) {
    std::abort();
  }
}

void Exercise(ByteView input, int depth) {
  cv::base::Result<Packet> parsed = cv::platpacket::ParsePacket(input);
  if (!parsed.ok()) {
    if (parsed.error().As<cv::platpacket::ParseError>() == nullptr) std::abort();
    return;
  }
  const Packet& packet = *parsed;
  CheckInside(packet.transport, input);
  CheckInside(packet.payload, input);
  if (auto tcp = packet.AsTCPPacket()) {
    (void)tcp->HasInvalidFlags();
    (void)tcp->IsClosedTolerance();
  }
  (void)packet.AsUDPPacket();
  if (auto icmp = packet.AsICMPPacket()) {
    if (auto quote = icmp->ErrorQuoteBytes(); quote && depth == 0) {
      CheckInside(*quote, input);
      Exercise(*quote, depth + 1);
    }
  }
  (void)packet.WithoutByteSlices();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  Exercise(input, 0);
  (void)cv::platpacket::ParseProtocol(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
