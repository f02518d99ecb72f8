#include "pkg/ice/signaling/message.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "base/io_errors.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/netip.h"
#include "base/strings.h"

namespace cv::signaling {
namespace {

const base::Error kUnexpectedEOF = base::Error::New("unexpected EOF");

// The candidate text's object.
struct CandidateEnvelope {
  std::string type;
  std::string ip;
  std::int64_t port = 0;
  std::string foundation;
  std::uint32_t priority = 0;
};

template <class V>
void Fields(V& v, base::RecordOf<CandidateEnvelope> auto& r) {
  v.Field("type", r.type);
  v.Field("ip", r.ip);
  v.Field("port", r.port);
  v.OmitEmpty("foundation", r.foundation);
  v.OmitEmpty("priority", r.priority);
}

template <class V>
void Fields(V& v, base::RecordOf<HelloMessage> auto& r) {
  v.OmitEmpty("version", r.version);
  v.OmitEmpty("serial", r.serial);
}

// Offers and answers share their negotiation keys; an offer adds "trickle".
template <class V, class M>
void NegotiationFields(V& v, M& r) {
  v.OmitEmpty("generation", r.generation);
  v.Field("creds", r.creds);
  v.OmitEmpty("role", r.role);
  v.OmitEmpty("tie_breaker", r.tie_breaker);
}

template <class V>
void Fields(V& v, base::RecordOf<OfferMessage> auto& r) {
  NegotiationFields(v, r);
  v.OmitEmpty("trickle", r.trickle);
}

template <class V>
void Fields(V& v, base::RecordOf<AnswerMessage> auto& r) {
  NegotiationFields(v, r);
}

template <class V>
void Fields(V& v, base::RecordOf<CandidateMessage> auto& r) {
  v.OmitEmpty("generation", r.generation);
  v.OmitEmpty("candidate", r.candidate);
}

template <class V, class M>
requires std::is_same_v<std::remove_const_t<M>, EndOfCandidatesMessage> ||
    std::is_same_v<std::remove_const_t<M>, RestartRequestMessage>
void Fields(V& v, M& r) { v.OmitEmpty("generation", r.generation); }

template <class V, class M>
requires std::is_same_v<std::remove_const_t<M>, PingMessage> ||
    std::is_same_v<std::remove_const_t<M>, PongMessage>
void Fields(V& /*v*/, M& /*r*/) {}

// The keys of each record, for matching regardless of case.
using KeyList = std::span<const std::string_view>;
constexpr std::string_view kCredentialKeys[] = {"ufrag", "password"};
constexpr std::string_view kEnvelopeKeys[] = {"type", "ip", "port", "foundation", "priority"};
constexpr std::string_view kMessageKeys[] = {"type",        "version", "serial",
                                             "generation",  "creds",   "role",
                                             "tie_breaker", "trickle", "candidate"};

// The object with every member whose key matches one of keys regardless of case renamed to
// that key (a later member wins over an earlier one); other members dropped. "creds" is folded
// too. Anything but an object is returned as it is, for the reader to refuse.
base::Json FoldKeys(const base::Json& j, KeyList keys) {
  if (!j.is_object()) return j;
  base::Json folded = base::Json::object();
  for (const auto& [key, value] : j.items()) {
    for (std::string_view known : keys) {
      if (!base::EqualFold(key, known)) continue;
      folded[std::string(known)] = known == "creds" ? FoldKeys(value, kCredentialKeys) : value;
      break;
    }
  }
  return folded;
}

template <class T>
base::Result<T> ReadRecord(const base::Json& folded) {
  try {
    T record;
    base::JsonReader reader(folded);
    Fields(reader, record);
    return record;
  } catch (const std::exception& e) {
    return base::detail::DecodeError(e);
  }
}

template <class T>
base::Json WriteRecord(std::string_view type, const T& record) {
  base::Json j;
  base::JsonWriter writer(j);
  if (!type.empty()) writer.Field("type", type);
  Fields(writer, record);
  return j;
}

template <class T>
struct Kind;
#define CV_SIGNALING_KIND(Type, text)               \
  template <>                                       \
  struct Kind<Type> {                               \
    static constexpr std::string_view kType = text; \
  };
CV_SIGNALING_KIND(HelloMessage, "HELLO")
CV_SIGNALING_KIND(OfferMessage, "OFFER")
CV_SIGNALING_KIND(AnswerMessage, "ANSWER")
CV_SIGNALING_KIND(CandidateMessage, "CANDIDATE")
CV_SIGNALING_KIND(EndOfCandidatesMessage, "END-OF-CANDIDATES")
CV_SIGNALING_KIND(RestartRequestMessage, "RESTART-REQUEST")
CV_SIGNALING_KIND(PingMessage, "PING")
CV_SIGNALING_KIND(PongMessage, "PONG")
#undef CV_SIGNALING_KIND

// Decodes folded as the kind at index I of ControlMessage whose type is type, or fails.
template <std::size_t I = 0>
base::Result<ControlMessage> DecodeKind(std::string_view type, const base::Json& folded) {
  if constexpr (I == std::variant_size_v<ControlMessage>) {
    return base::Errorf("unknown message type {}", base::Quote(type));
  } else {
    using T = std::variant_alternative_t<I, ControlMessage>;
    if (type != Kind<T>::kType) return DecodeKind<I + 1>(type, folded);
    base::Result<T> record = ReadRecord<T>(folded);
    if (!record.ok()) return record.error();
    return ControlMessage(std::move(record).value());
  }
}

struct TypeOnly {
  std::string type;
};
template <class V>
void Fields(V& v, base::RecordOf<TypeOnly> auto& r) {
  v.Field("type", r.type);
}

std::string CandidateSummary(const CandidateMessage& m) {
  base::Result<std::shared_ptr<ice::Candidate>> parsed = CandidateFromSDP(m.candidate);
  if (!parsed.ok()) {
    return fmt::format("CANDIDATE generation={} candidate=<invalid: {}>", m.generation,
                       parsed.error().Message());
  }
  const ice::Candidate& c = *parsed.value();
  return fmt::format("CANDIDATE generation={} candidate={} {} foundation={} priority={}",
                     m.generation, ice::CandidateTypeString(c.Type()), c.Endpoint().String(),
                     c.Foundation(), c.Priority());
}

}  // namespace

std::string Credentials::LogString() const {
  if (ufrag.empty() && password.empty()) return "<empty>";
  return fmt::format("ufrag={} password=<redacted:{}>", base::Quote(ufrag), password.size());
}

template <class V>
void Fields(V& v, base::RecordOf<Credentials> auto& r) {
  v.Field("ufrag", r.ufrag);
  v.Field("password", r.password);
}
CV_DEFINE_JSON(Credentials)

std::string LogSummary(const ControlMessage& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        constexpr std::string_view type = Kind<T>::kType;
        if constexpr (std::is_same_v<T, HelloMessage>) {
          return fmt::format("{} version={} serial={}", type, m.version, m.serial);
        } else if constexpr (std::is_same_v<T, OfferMessage>) {
          return fmt::format("{} generation={} role={} trickle={} local={}", type, m.generation,
                             m.role, m.trickle, m.creds.LogString());
        } else if constexpr (std::is_same_v<T, AnswerMessage>) {
          return fmt::format("{} generation={} role={} local={}", type, m.generation, m.role,
                             m.creds.LogString());
        } else if constexpr (std::is_same_v<T, CandidateMessage>) {
          return CandidateSummary(m);
        } else if constexpr (std::is_same_v<T, PingMessage> || std::is_same_v<T, PongMessage>) {
          return std::string(type);
        } else {
          return fmt::format("{} generation={}", type, m.generation);
        }
      },
      message);
}

base::Result<std::vector<std::uint8_t>> EncodeMessage(const ControlMessage& message) {
  const std::string text = std::visit(
      [](const auto& m) { return WriteRecord(Kind<std::decay_t<decltype(m)>>::kType, m).dump(); },
      message);
  if (text.size() > kMaxPayload) return base::Errorf("control message too large: {}", text.size());
  std::vector<std::uint8_t> frame(kFrameHeaderSize + text.size());
  const auto length = static_cast<std::uint32_t>(text.size());
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i) {
    frame[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  }
  std::copy(text.begin(), text.end(), frame.begin() + kFrameHeaderSize);
  return frame;
}

base::Result<std::size_t> FrameLength(std::span<const std::uint8_t, kFrameHeaderSize> header) {
  std::uint32_t length = 0;
  for (std::uint8_t byte : header) length = (length << 8) | byte;
  if (length > kMaxPayload) return base::Errorf("control message too large: {}", length);
  return std::size_t{length};
}

base::Result<ControlMessage> DecodeMessage(std::span<const std::uint8_t> payload) {
  base::Result<base::Json> parsed =
      base::Parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  if (!parsed.ok()) return parsed.error();
  const base::Json folded = FoldKeys(parsed.value(), kMessageKeys);
  base::Result<TypeOnly> type = ReadRecord<TypeOnly>(folded);
  if (!type.ok()) return type.error();
  return DecodeKind(type.value().type, folded);
}

base::Result<ControlMessage> ReadMessage(std::span<const std::uint8_t>& stream) {
  if (stream.size() < kFrameHeaderSize) {
    return stream.empty() ? base::ErrEOF : kUnexpectedEOF;
  }
  CV_ASSIGN_OR_RETURN(const std::size_t length, FrameLength(stream.first<kFrameHeaderSize>()));
  stream = stream.subspan(kFrameHeaderSize);
  if (stream.size() < length) {
    const bool nothing = stream.empty() && length > 0;
    stream = {};
    return nothing ? base::ErrEOF : kUnexpectedEOF;
  }
  const std::span<const std::uint8_t> payload = stream.first(length);
  stream = stream.subspan(length);
  return DecodeMessage(payload);
}

std::string CandidateToSDP(const ice::Candidate& candidate) {
  const base::AddrPort endpoint = candidate.Endpoint();
  CandidateEnvelope envelope{
      .type = std::string(ice::CandidateTypeString(candidate.Type())),
      .ip = endpoint.Addr().Unmap().WithZone("").String(),
      .port = endpoint.Port(),
      .foundation = candidate.Foundation(),
      .priority = candidate.Priority(),
  };
  return WriteRecord("", envelope).dump();
}

base::Result<std::shared_ptr<ice::Candidate>> CandidateFromSDP(std::string_view text) {
  CV_ASSIGN_OR_RETURN(const base::Json parsed, base::Parse(text));
  CV_ASSIGN_OR_RETURN(const CandidateEnvelope envelope,
                      ReadRecord<CandidateEnvelope>(FoldKeys(parsed, kEnvelopeKeys)));
  base::Result<base::Addr> ip = base::ParseAddr(envelope.ip);
  if (!ip.ok() || !ip.value().Zone().empty()) {
    return base::Errorf("invalid candidate IP {}", base::Quote(envelope.ip));
  }
  if (envelope.port < 1 || envelope.port > 65535) {
    return base::Errorf("invalid candidate port {}", envelope.port);
  }
  return std::shared_ptr<ice::Candidate>(
      std::make_shared<ice::CandidateImpl>(ice::CandidateImpl::Config{
          .type = ParseCandidateType(envelope.type),
          .interface_name = "",
          .endpoint = base::AddrPort(ip.value().Unmap(), static_cast<std::uint16_t>(envelope.port)),
          .foundation_override = envelope.foundation,
          .priority_override = envelope.priority,
      }));
}

ice::CandidateType ParseCandidateType(std::string_view name) {
  if (name == "host") return ice::kCandidateTypeHost;
  if (name == "srflx") return ice::kCandidateTypeServerReflexive;
  if (name == "prflx") return ice::kCandidateTypePeerReflexive;
  if (name == "relay") return ice::kCandidateTypeRelay;
  return 0;
}

}  // namespace cv::signaling
