// libFuzzer target: any byte string is read as a stream of control frames, and as a candidate
// text. Every message read encodes again and reads back to the same frame; candidates parse or
// fail with an error, never a crash.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <variant>

#include "pkg/ice/signaling/message.h"

namespace {

using cv::signaling::CandidateFromSDP;
using cv::signaling::CandidateMessage;
using cv::signaling::ControlMessage;

void CheckRoundTrip(const ControlMessage& message) {
  cv::base::Result<std::vector<std::uint8_t>> frame = cv::signaling::EncodeMessage(message);
  if (!frame.ok()) return;  // longer than a frame takes
  std::span<const std::uint8_t> stream(frame.value());
  cv::base::Result<ControlMessage> again = cv::signaling::ReadMessage(stream);
  if (!again.ok() || !stream.empty()) std::abort();
  if (cv::signaling::EncodeMessage(again.value()).value() != frame.value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> stream(data, size);
  for (int frames = 0; frames < 64 && !stream.empty(); ++frames) {
    cv::base::Result<ControlMessage> message = cv::signaling::ReadMessage(stream);
    if (!message.ok()) break;
    CheckRoundTrip(message.value());
    (void)cv::signaling::LogSummary(message.value());
    if (const auto* candidate = std::get_if<CandidateMessage>(&message.value())) {
      (void)CandidateFromSDP(candidate->candidate);
    }
  }
  (void)CandidateFromSDP(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
