#include "pkg/runtime/component/dns/dns_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/strings.h"

namespace cv::component::dns {
namespace {

constexpr std::uint8_t kProxyVersion = 1;
constexpr std::uint8_t kKindSelector = 1;
constexpr std::uint8_t kKindRelayTrace = 2;
constexpr std::uint8_t kFlagTrace = 0x01;
constexpr std::uint8_t kFlagComplete = 0x01;
constexpr std::uint8_t kFlagTruncated = 0x02;
constexpr std::size_t kMaxShortText = 255;
constexpr std::size_t kMaxLongText = 65535;

// Reads from a peer's payload: every length is checked against what remains.
class PayloadReader {
 public:
  explicit PayloadReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::optional<std::size_t> Byte() {
    if (pos_ >= data_.size()) return std::nullopt;
    return data_[pos_++];
  }
  std::optional<std::size_t> Short() {
    if (data_.size() - pos_ < 2) return std::nullopt;
    const std::size_t v = (std::size_t{data_[pos_]} << 8) | data_[pos_ + 1];
    pos_ += 2;
    return v;
  }
  // A text of n > 0 bytes; none when n is 0 or overruns.
  std::optional<std::string> Text(std::optional<std::size_t> n) {
    if (!n || *n == 0 || *n > data_.size() - pos_) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(data_.data() + pos_), *n);
    pos_ += *n;
    return out;
  }
  std::optional<std::string> TextAllowEmpty(std::size_t n) {
    if (n > data_.size() - pos_) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return out;
  }
  bool AtEnd() const { return pos_ == data_.size(); }
  std::size_t Pos() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

void PutText(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

void PutShort(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// A copy whose options are the message's without 65001, and no wire bytes.
dnsmsg::Message WithoutProxyOptions(const dnsmsg::Message& m) {
  dnsmsg::Message copy = m;
  StripDNSProxyOptions(copy);
  return copy;
}

}  // namespace

base::Result<std::vector<std::uint8_t>> MarshalDNSProxySelector(std::string_view source_type,
                                                                std::string_view source_id,
                                                                std::string_view network_id,
                                                                bool trace_requested) {
  const std::string_view type = base::TrimSpace(source_type);
  const std::string_view id = base::TrimSpace(source_id);
  const std::string_view network = base::TrimSpace(network_id);
  if (type.empty() || id.empty() || network.empty()) {
    return base::Error::New("DNS proxy selector fields must not be empty");
  }
  if (type.size() > kMaxShortText || id.size() > kMaxLongText || network.size() > kMaxLongText) {
    return base::Error::New("DNS proxy selector field is too long");
  }
  const std::size_t size = 8 + type.size() + id.size() + network.size();
  if (size > kDNSProxyMaxPayload) {
    return base::Errorf("DNS proxy selector is {} bytes, maximum is {}", size, kDNSProxyMaxPayload);
  }
  std::vector<std::uint8_t> out;
  out.reserve(size);
  out.push_back(kProxyVersion);
  out.push_back(kKindSelector);
  out.push_back(trace_requested ? kFlagTrace : 0);
  out.push_back(static_cast<std::uint8_t>(type.size()));
  PutText(out, type);
  PutShort(out, id.size());
  PutText(out, id);
  PutShort(out, network.size());
  PutText(out, network);
  return out;
}

base::Result<DNSProxySelector> UnmarshalDNSProxySelector(std::span<const std::uint8_t> payload) {
  if (payload.size() < 3 || payload.size() > kDNSProxyMaxPayload) {
    return base::Error::New("invalid DNS proxy selector size");
  }
  if (payload[0] != kProxyVersion) {
    return base::Errorf("unsupported DNS proxy protocol version {}", payload[0]);
  }
  if (payload[1] != kKindSelector) return base::Error::New("invalid DNS proxy message kind");
  const std::uint8_t flags = payload[2];
  if ((flags & ~kFlagTrace) != 0) return base::Error::New("invalid DNS proxy selector flags");
  PayloadReader r(payload.subspan(3));
  std::optional<std::string> type = r.Text(r.Byte());
  if (!type) return base::Error::New("invalid DNS proxy source type");
  std::optional<std::string> id = r.Text(r.Short());
  if (!id) return base::Error::New("invalid DNS proxy source ID");
  std::optional<std::string> network = r.Text(r.Short());
  if (!network || !r.AtEnd()) return base::Error::New("invalid DNS proxy Network ID");
  DNSProxySelector s;
  s.source.type = std::string(base::TrimSpace(*type));
  s.source.id = std::string(base::TrimSpace(*id));
  s.network_id = std::string(base::TrimSpace(*network));
  if (s.source.type.empty() || s.source.id.empty() || s.network_id.empty() ||
      s.source.type == kSourceAny) {
    return base::Error::New("invalid empty or fallback DNS proxy selector");
  }
  s.trace_requested = (flags & kFlagTrace) != 0;
  return s;
}

base::Result<EncodedRelayTrace> MarshalDNSRelayTrace(const DNSRelayTraceMetadata& metadata) {
  DNSRelayTraceMetadata m;
  m.complete = metadata.complete;
  m.truncated = metadata.truncated;
  m.failure_reason = std::string(base::TrimSpace(metadata.failure_reason));
  if (m.failure_reason.size() > kMaxShortText) {
    m.failure_reason.resize(kMaxShortText);
    m.truncated = true;
  }
  const std::size_t kept = std::min(metadata.attempts.size(), kDNSRelayTraceMaxAttempts);
  if (kept < metadata.attempts.size()) m.truncated = true;
  std::size_t size = 5 + m.failure_reason.size();
  for (std::size_t i = 0; i < kept; ++i) {
    DNSRelayTraceAttempt a{std::string(base::TrimSpace(metadata.attempts[i].endpoint)),
                           std::string(base::TrimSpace(metadata.attempts[i].outcome))};
    if (a.endpoint.size() > kMaxShortText || a.outcome.size() > kMaxShortText) {
      return base::Error::New("DNS relay trace field is too long");
    }
    size += 2 + a.endpoint.size() + a.outcome.size();
    m.attempts.push_back(std::move(a));
  }
  while (size > kDNSProxyMaxPayload) {
    if (m.attempts.empty()) return base::Error::New("DNS relay trace metadata is too large");
    size -= 2 + m.attempts.back().endpoint.size() + m.attempts.back().outcome.size();
    m.attempts.pop_back();
    m.truncated = true;
  }
  if (m.truncated) m.complete = false;
  std::vector<std::uint8_t> out;
  out.reserve(size);
  out.push_back(kProxyVersion);
  out.push_back(kKindRelayTrace);
  out.push_back(static_cast<std::uint8_t>((m.complete ? kFlagComplete : 0) |
                                          (m.truncated ? kFlagTruncated : 0)));
  out.push_back(static_cast<std::uint8_t>(m.failure_reason.size()));
  PutText(out, m.failure_reason);
  out.push_back(static_cast<std::uint8_t>(m.attempts.size()));
  for (const DNSRelayTraceAttempt& a : m.attempts) {
    out.push_back(static_cast<std::uint8_t>(a.endpoint.size()));
    PutText(out, a.endpoint);
    out.push_back(static_cast<std::uint8_t>(a.outcome.size()));
    PutText(out, a.outcome);
  }
  return EncodedRelayTrace{std::move(out), std::move(m)};
}

base::Result<DNSRelayTraceMetadata> UnmarshalDNSRelayTrace(std::span<const std::uint8_t> payload) {
  if (payload.size() < 5 || payload.size() > kDNSProxyMaxPayload) {
    return base::Error::New("invalid DNS relay trace size");
  }
  if (payload[0] != kProxyVersion || payload[1] != kKindRelayTrace) {
    return base::Error::New("invalid DNS relay trace envelope");
  }
  const std::uint8_t flags = payload[2];
  if (flags > (kFlagComplete | kFlagTruncated)) {
    return base::Error::New("invalid DNS relay trace flags");
  }
  const std::size_t failure_length = payload[3];
  if (4 + failure_length >= payload.size()) {
    return base::Error::New("invalid DNS relay trace failure");
  }
  PayloadReader r(payload.subspan(4));
  DNSRelayTraceMetadata m;
  m.failure_reason = *r.TextAllowEmpty(failure_length);
  const std::size_t count = *r.Byte();
  if (count > kDNSRelayTraceMaxAttempts) {
    return base::Error::New("too many DNS relay trace attempts");
  }
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<std::string> endpoint = r.Text(r.Byte());
    if (!endpoint) return base::Error::New("invalid DNS relay trace endpoint");
    std::optional<std::string> outcome = r.Text(r.Byte());
    if (!outcome) return base::Error::New("invalid DNS relay trace outcome");
    m.attempts.push_back({std::move(*endpoint), std::move(*outcome)});
  }
  if (!r.AtEnd()) return base::Error::New("trailing DNS relay trace data");
  m.complete = (flags & kFlagComplete) != 0;
  m.truncated = (flags & kFlagTruncated) != 0;
  return m;
}

base::Result<std::vector<std::vector<std::uint8_t>>> DNSProxyPayloads(
    const std::optional<dnsmsg::Edns>& edns) {
  std::vector<std::vector<std::uint8_t>> out;
  if (!edns) return out;
  for (const dnsmsg::EdnsOption& o : edns->options) {
    if (o.code != kDNSProxyOptionCode) continue;
    if (o.data.empty() || o.data.size() > kDNSProxyMaxPayload) {
      return base::Error::New("invalid DNS proxy option size");
    }
    out.push_back(o.data);
  }
  return out;
}

void StripDNSProxyOptions(dnsmsg::Message& message) {
  message.wire.clear();
  if (!message.edns) return;
  std::erase_if(message.edns->options,
                [](const dnsmsg::EdnsOption& o) { return o.code == kDNSProxyOptionCode; });
}

base::Result<dnsmsg::Message> WithDNSProxySelector(const dnsmsg::Message& query,
                                                   const DNSProxySelector& selector) {
  base::Result<std::vector<std::uint8_t>> payload = MarshalDNSProxySelector(
      selector.source.type, selector.source.id, selector.network_id, selector.trace_requested);
  if (!payload.ok()) return payload.error();
  dnsmsg::Message out = WithoutProxyOptions(query);
  if (!out.edns) {
    out.edns = dnsmsg::Edns{};
    out.edns->udp_size = 0;
  }
  if (out.edns->udp_size == 0) out.edns->udp_size = kDNSProxyUDPSize;
  out.edns->options.push_back({kDNSProxyOptionCode, std::move(*payload)});
  return out;
}

base::Result<SelectorExtraction> ExtractDNSProxySelector(const dnsmsg::Message& query) {
  base::Result<std::vector<std::vector<std::uint8_t>>> payloads = DNSProxyPayloads(query.edns);
  if (!payloads.ok()) return payloads.error();
  if (payloads->size() != 1) {
    return base::Errorf("DNS proxy selector count is {}, want 1", payloads->size());
  }
  base::Result<DNSProxySelector> selector = UnmarshalDNSProxySelector(payloads->front());
  if (!selector.ok()) return selector.error();
  return SelectorExtraction{std::move(*selector), WithoutProxyOptions(query)};
}

base::Result<dnsmsg::Message> WithDNSRelayTraceResponse(const dnsmsg::Message& reply,
                                                        const DNSRelayTraceMetadata& metadata) {
  base::Result<EncodedRelayTrace> encoded = MarshalDNSRelayTrace(metadata);
  if (!encoded.ok()) return encoded.error();
  dnsmsg::Message out = WithoutProxyOptions(reply);
  if (!out.edns) out.edns = dnsmsg::Edns{};
  out.edns->options.push_back({kDNSProxyOptionCode, std::move(encoded->payload)});
  return out;
}

base::Result<std::optional<DNSRelayTraceMetadata>> ExtractDNSRelayTraceResponse(
    const dnsmsg::Message& reply) {
  base::Result<std::vector<std::vector<std::uint8_t>>> payloads = DNSProxyPayloads(reply.edns);
  if (!payloads.ok()) return payloads.error();
  if (payloads->empty()) return std::optional<DNSRelayTraceMetadata>{};
  if (payloads->size() > 1) {
    return base::Errorf("DNS proxy trace response count is {}, want 1", payloads->size());
  }
  base::Result<DNSRelayTraceMetadata> m = UnmarshalDNSRelayTrace(payloads->front());
  if (!m.ok()) return m.error();
  return std::optional<DNSRelayTraceMetadata>(std::move(*m));
}

}  // namespace cv::component::dns
