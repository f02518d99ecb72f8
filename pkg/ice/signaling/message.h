// The control protocol between two nodes: the frame (4-byte big-endian length, then one compact
// JSON object of at most 16384 bytes), the eight message kinds and the text form of a candidate.
// Keys are written in a fixed order and left out when zero; on reading they match regardless of
// case, and "generation" and "tie_breaker" are exact unsigned 64-bit numbers. Pure functions:
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/result.h"
#include "pkg/ice/candidate.h"

namespace cv::signaling {

// The largest payload sent or accepted.
inline constexpr std::size_t kMaxPayload = 16384;
inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr int kProtocolVersion = 1;

inline constexpr std::string_view kRoleControlling = "controlling";
inline constexpr std::string_view kRoleControlled = "controlled";

// The ICE username fragment and password of one side of a negotiation.
struct Credentials {
  std::string ufrag;
  std::string password;

  // "<empty>", or "ufrag=%q password=<redacted:%d>": never the password itself.
  std::string LogString() const;
  bool operator==(const Credentials&) const = default;
};
void to_json(base::Json& j, const Credentials& credentials);
void from_json(const base::Json& j, Credentials& credentials);

struct HelloMessage {
  std::int64_t version = 0;
  std::string serial;
};
struct OfferMessage {
  std::uint64_t generation = 0;
  Credentials creds;
  std::string role;
  std::uint64_t tie_breaker = 0;
  bool trickle = false;
};
struct AnswerMessage {
  std::uint64_t generation = 0;
  Credentials creds;
  std::string role;
  std::uint64_t tie_breaker = 0;
};
struct CandidateMessage {
  std::uint64_t generation = 0;
  std::string candidate;  // the candidate text (CandidateToSDP)
};
struct EndOfCandidatesMessage {
  std::uint64_t generation = 0;
};
struct RestartRequestMessage {
  std::uint64_t generation = 0;
};
struct PingMessage {};
struct PongMessage {};

using ControlMessage =
    std::variant<HelloMessage, OfferMessage, AnswerMessage, CandidateMessage,
                 EndOfCandidatesMessage, RestartRequestMessage, PingMessage, PongMessage>;

// The summary of a message in the trace line of every frame; never shows a password.
std::string LogSummary(const ControlMessage& message);

// The whole frame, or "control message too large: %d" (the payload's length).
base::Result<std::vector<std::uint8_t>> EncodeMessage(const ControlMessage& message);
// The payload length announced by a frame header; above kMaxPayload "control message too large:
// %d" (the announced length).
base::Result<std::size_t> FrameLength(std::span<const std::uint8_t, kFrameHeaderSize> header);
// One message from its payload: a JSON error, or "unknown message type %q".
base::Result<ControlMessage> DecodeMessage(std::span<const std::uint8_t> payload);
// Reads one frame from the front of stream and drops it from there. A stream that ends inside
// the header is "EOF", inside the payload "unexpected EOF".
base::Result<ControlMessage> ReadMessage(std::span<const std::uint8_t>& stream);

// The candidate text of a local candidate. Endpoints are always UDP addresses, so every
// candidate encodes.
std::string CandidateToSDP(const ice::Candidate& candidate);
// A remote candidate: a JSON error, "invalid candidate IP %q" or "invalid candidate port %d".
base::Result<std::shared_ptr<ice::Candidate>> CandidateFromSDP(std::string_view text);
// "host", "srflx", "prflx", "relay"; 0 (no valid type) for anything else.
ice::CandidateType ParseCandidateType(std::string_view name);

}  // namespace cv::signaling
