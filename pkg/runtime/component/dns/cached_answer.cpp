#include "pkg/runtime/component/dns/cached_answer.h"

#include <algorithm>

#include "pkg/dnsmsg/codec.h"
#include "pkg/dnsmsg/dns_types.h"

namespace cv::component::dns {
namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kAdditionalCountAt = 10;
// Owner, type, class, TTL and length of an OPT record without options.
constexpr std::size_t kBareOptSize = 11;

std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void Put16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// Just past the name that starts at `at` (a pointer ends it); none when it overruns b.
std::optional<std::size_t> SkipName(std::span<const std::uint8_t> b, std::size_t at) {
  while (at < b.size()) {
    const std::uint8_t length = b[at];
    if ((length & 0xc0) == 0xc0) {
      if (at + 2 > b.size()) return std::nullopt;
      return at + 2;
    }
    if ((length & 0xc0) != 0) return std::nullopt;
    if (length == 0) return at + 1;
    at += 1 + length;
  }
  return std::nullopt;
}

}  // namespace

std::optional<AnswerLayout> LayoutOfPackedAnswer(std::span<const std::uint8_t> packed) {
  if (packed.size() < kHeaderSize || packed.size() > 0xffff) return std::nullopt;
  base::Result<dnsmsg::Message> unpacked = dnsmsg::Unpack(packed);
  if (!unpacked.ok()) return std::nullopt;
  base::Result<std::vector<std::uint8_t>> repacked = dnsmsg::Pack(*unpacked);
  if (!repacked.ok() || !std::ranges::equal(*repacked, packed)) return std::nullopt;

  AnswerLayout layout;
  std::size_t at = kHeaderSize;
  for (std::uint16_t i = 0; i < Get16(packed, 4); ++i) {
    const std::optional<std::size_t> end = SkipName(packed, at);
    if (!end || *end + 4 > packed.size()) return std::nullopt;
    at = *end + 4;
  }
  const std::size_t records = std::size_t{Get16(packed, 6)} + Get16(packed, 8) + Get16(packed, 10);
  for (std::size_t i = 0; i < records; ++i) {
    const std::optional<std::size_t> end = SkipName(packed, at);
    if (!end || *end + 10 > packed.size()) return std::nullopt;
    if (Get16(packed, *end) == dnsmsg::kDNSTypeOPT) {
      if (i + 1 != records) return std::nullopt;
      layout.opt_at = static_cast<std::uint16_t>(at);
    } else {
      layout.ttl_at.push_back(static_cast<std::uint16_t>(*end + 4));
    }
    at = *end + 10 + Get16(packed, *end + 8);
    if (at > packed.size()) return std::nullopt;
  }
  if (at != packed.size()) return std::nullopt;
  return layout;
}

bool ServeStoredAnswer(std::vector<std::uint8_t>& answer, const AnswerLayout& layout,
                       const dnsmsg::Message& query, std::uint32_t age_seconds,
                       std::size_t max_size) {
  const bool stored_opt = layout.opt_at.has_value();
  const bool query_opt = query.edns.has_value();
  std::size_t size = answer.size();
  if (stored_opt && !query_opt) size = *layout.opt_at;
  if (query_opt && !stored_opt) size += kBareOptSize;
  if (size > max_size) return false;

  if (query.wire.size() >= 2) std::copy_n(query.wire.begin(), 2, answer.begin());
  if (age_seconds > 0) {
    for (const std::uint16_t at : layout.ttl_at) {
      std::uint32_t ttl = 0;
      for (std::size_t i = 0; i < 4; ++i) ttl = (ttl << 8) | answer[at + i];
      ttl = ttl > age_seconds ? ttl - age_seconds : 0;
      for (std::size_t i = 0; i < 4; ++i)
        answer[at + i] = static_cast<std::uint8_t>(ttl >> (24 - 8 * i));
    }
  }
  if (stored_opt == query_opt) return true;
  const std::uint16_t additional = Get16(answer, kAdditionalCountAt);
  if (stored_opt) {
    answer.resize(size);
    Put16(answer, kAdditionalCountAt, static_cast<std::uint16_t>(additional - 1));
    return true;
  }
  // A stored answer without OPT has a response code of 4 bits: the extended bits are 0.
  const std::optional<dnsmsg::Edns> edns = dnsmsg::ReplyEdns(query);
  const std::uint8_t opt[kBareOptSize] = {0,
                                          static_cast<std::uint8_t>(dnsmsg::kDNSTypeOPT >> 8),
                                          static_cast<std::uint8_t>(dnsmsg::kDNSTypeOPT),
                                          static_cast<std::uint8_t>(edns->udp_size >> 8),
                                          static_cast<std::uint8_t>(edns->udp_size),
                                          0,
                                          edns->version,
                                          static_cast<std::uint8_t>(edns->dnssec_ok ? 0x80 : 0),
                                          0,
                                          0,
                                          0};
  answer.insert(answer.end(), std::begin(opt), std::end(opt));
  Put16(answer, kAdditionalCountAt, static_cast<std::uint16_t>(additional + 1));
  return true;
}

}  // namespace cv::component::dns
