#include "pkg/connectivity/identity.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/canonical_json.h"
#include "base/strings.h"
#include "pkg/connectivity/blake2s.h"
#include "pkg/connectivity/prefix.h"

namespace cv::connectivity {
namespace {

using base::Errorf;

constexpr std::size_t kIDDigestSize = 12;
// The schemas as the canonical members they are written as, the last ones of their records:
// plain ASCII, so no escapes.
constexpr std::string_view kTargetSchemaMember = R"(,"schema":"cv.connectivity.target.v2"})";
constexpr std::string_view kRouteSchemaMember = R"(,"schema":"cv.connectivity.route.v1")";

// Masked, sorted by address (IPv4 first) and then length, without repeats, into out.
base::Error NormalizePrefixes(std::span<const base::Prefix> prefixes, std::string_view label,
                              std::vector<base::Prefix>& out) {
  out.clear();
  for (const base::Prefix& prefix : prefixes) {
    if (!prefix.IsValid()) return Errorf("{}: invalid IP prefix", label);
    out.push_back(MaskedPrefix(prefix));
  }
  if (out.size() > 1) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return {};
}

// Canonical JSON text of a record of fixed shape, written directly onto a string: the caller
// writes the members in their canonical order (names by UTF-16 code units). A string that is
// not UTF-8 fails the text as Canonicalize would.
class CanonicalText {
 public:
  explicit CanonicalText(std::string& out) : out_(out) {}
  void Raw(std::string_view text) { out_ += text; }
  void String(std::string_view text) {
    if (!err_) err_ = base::AppendCanonicalString(out_, text);
  }
  // Valid prefixes, whose texts are digits, hex letters, dots, colons and a slash: nothing to
  // escape.
  void Prefixes(const std::vector<base::Prefix>& prefixes) {
    Raw("[");
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      Raw(i > 0 ? ",\"" : "\"");
      AppendPrefixText(out_, prefixes[i]);
      Raw("\"");
    }
    Raw("]");
  }
  void Selector(const TrafficSelector& selector) {
    if (!err_) err_ = AppendCanonicalSelector(out_, selector);
  }
  // Why the text failed, as the ids report it; none when it did not.
  base::Error Error() const {
    if (err_) return Errorf("canonicalize JSON input: {}", err_);
    return {};
  }

 private:
  std::string& out_;
  base::Error err_;
};

// Lower-casing leaves ASCII text without upper-case letters as it is.
bool IsLowerASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z');
  });
}

// The subject as {"id", "type"}, its id trimmed and its type trimmed and lower-cased; or, with
// nothing written, why either is blank.
base::Error WriteSubject(CanonicalText& text, std::string_view type, std::string_view id,
                         std::string_view label) {
  type = base::TrimSpace(type);
  id = base::TrimSpace(id);
  if (type.empty()) return Errorf("{} subject type must not be empty", label);
  if (id.empty()) return Errorf("{} subject ID must not be empty", label);
  text.Raw(R"({"id":)");
  text.String(id);
  text.Raw(R"(,"type":)");
  if (IsLowerASCII(type)) {
    text.String(type);
  } else {
    text.String(base::ToLower(type));
  }
  text.Raw("}");
  return {};
}

// Whether a shared part of route ids is given what it was given last, and keeping what it is
// given.
bool SameAs(const std::vector<base::Prefix>& last, std::span<const base::Prefix> given) {
  return std::ranges::equal(last, given);
}
template <class Last, class Given>
bool SameAs(const Last& last, const Given& given) {
  return last == given;
}
void Keep(std::optional<std::vector<base::Prefix>>& last, std::span<const base::Prefix> given) {
  last.emplace(given.begin(), given.end());
}
template <class Last, class Given>
void Keep(std::optional<Last>& last, const Given& given) {
  last.emplace(given);
}

// Makes the last of the recent parts the one of what is given: one of the two as it was, or the
// older one written anew.
template <class Recent, class Given, class Write>
void Renew(Recent& recent, const Given& given, const Write& write) {
  const auto same = [&given](const auto& part) { return part.given && SameAs(*part.given, given); };
  if (same(recent.last)) return;
  std::swap(recent.last, recent.before);
  if (same(recent.last)) return;
  auto& part = recent.last;
  Keep(part.given, given);
  part.text.clear();
  part.error = {};
  CanonicalText text(part.text);
  write(part, text);
  part.text_error = text.Error();
}

// The first 12 bytes of the BLAKE2s-256 digest of a canonical text.
IDText IDTextOfDigest(const Blake2sDigest& digest) {
  static_assert(base::Base64URLEncodedSize(kIDDigestSize) == kIDLength);
  IDText id;
  base::Base64URLEncodeTo(std::span<const std::uint8_t>(digest.data(), kIDDigestSize), id.chars);
  return id;
}

std::string IDOfDigest(const Blake2sDigest& digest) {
  return std::string(IDTextOfDigest(digest).View());
}

// The canonical text of {"schema", "dst": {"type", "id"}}.
base::Result<std::string> TargetIdentityText(std::string_view destination_type,
                                             std::string_view destination_id) {
  std::string out;
  CanonicalText text(out);
  text.Raw(R"({"dst":)");
  CV_RETURN_IF_ERROR(WriteSubject(text, destination_type, destination_id, "target destination"));
  text.Raw(kTargetSchemaMember);
  CV_RETURN_IF_ERROR(text.Error());
  return out;
}

bool IsASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

base::Error TargetIDError(std::string_view destination_type, std::string_view destination_id) {
  // ASCII text is valid UTF-8, so only blank text can fail it; anything else is written out.
  const bool plain = IsASCII(destination_type) && IsASCII(destination_id) &&
                     !base::TrimSpace(destination_type).empty() &&
                     !base::TrimSpace(destination_id).empty();
  if (!plain) {
    base::Result<std::string> canonical = TargetIdentityText(destination_type, destination_id);
    if (!canonical.ok()) return canonical.error();
  }
  return {};
}

base::Result<TargetID> BuildTargetID(std::string_view destination_type,
                                     std::string_view destination_id) {
  CV_ASSIGN_OR_RETURN(std::string canonical, TargetIdentityText(destination_type, destination_id));
  return IDOfDigest(Blake2s256(canonical));
}

std::vector<base::Result<TargetID>> BuildTargetIDs(
    std::span<const std::pair<std::string_view, std::string_view>> destinations) {
  constexpr std::size_t kBatchSize = kIDDigestBatchSize;
  std::vector<base::Result<TargetID>> ids;
  ids.reserve(destinations.size());
  std::vector<base::Result<std::string>> texts;
  texts.reserve(kBatchSize);  // in place while their messages view them
  std::vector<std::string_view> messages;
  std::array<Blake2sDigest, kBatchSize> digests;
  for (std::size_t begin = 0; begin < destinations.size(); begin += kBatchSize) {
    texts.clear();
    messages.clear();
    for (const auto& [type, id] :
         destinations.subspan(begin, std::min(kBatchSize, destinations.size() - begin))) {
      const base::Result<std::string>& text = texts.emplace_back(TargetIdentityText(type, id));
      if (text.ok()) messages.push_back(*text);
    }
    Blake2s256Each(messages, std::span(digests).first(messages.size()));
    auto digest = digests.begin();
    for (const base::Result<std::string>& text : texts) {
      if (text.ok()) {
        ids.emplace_back(IDOfDigest(*digest++));
      } else {
        ids.emplace_back(text.error());
      }
    }
  }
  return ids;
}

base::Result<RouteID> BuildRouteID(const RouteIdentityInput& input) {
  return RouteIdentities(input.src, input.dst, input.src_prefixes, input.source_network_mode,
                         input.traffic_selector)
      .ID(input.src_node_id, input.dst_node_id, input.dst_prefixes, input.packet_src_prefixes,
          input.packet_dst_prefixes);
}

RouteIdentities::RouteIdentities(const SubjectRef& src, const SubjectRef& dst,
                                 std::span<const base::Prefix> src_prefixes,
                                 std::string_view source_network_mode,
                                 const TrafficSelector& traffic_selector) {
  Reset(src, dst, src_prefixes, source_network_mode, traffic_selector);
}

void RouteIdentities::Reset(const SubjectRef& src, const SubjectRef& dst,
                            std::span<const base::Prefix> src_prefixes,
                            std::string_view source_network_mode,
                            const TrafficSelector& traffic_selector) {
  const auto subject = [](std::string_view label) {
    return [label](auto& part, CanonicalText& text) {
      part.error = WriteSubject(text, part.given->type, part.given->id, label);
    };
  };
  Renew(src_, src, subject("route source"));
  Renew(dst_, dst, subject("route destination"));
  Renew(src_prefixes_, src_prefixes, [](auto& part, CanonicalText& text) {
    part.error = NormalizePrefixes(*part.given, "route source prefixes", part.normal);
    if (!part.error && part.normal.empty()) {
      part.error = base::Error::New("route source prefixes must not be empty");
    }
    if (!part.error) text.Prefixes(part.normal);
  });
  Renew(mode_, source_network_mode, [](auto& part, CanonicalText& text) {
    const std::string mode = base::ToLower(base::TrimSpace(*part.given));
    if (mode.empty()) return;
    text.Raw(R"(,"sourceNetworkMode":)");
    text.String(mode);
  });
  Renew(selector_, traffic_selector, [](auto& part, CanonicalText& text) {
    const TrafficSelector& given = *part.given;
    base::Result<TrafficSelector> selector = NormalizeTrafficSelector(
        given.service_ids, given.protocol, given.source_ports, given.destination_ports);
    if (selector.ok()) {
      text.Selector(*selector);
    } else {
      part.error = selector.error();
    }
  });
}

base::Result<RouteID> RouteIdentities::ID(std::string_view src_node_id,
                                          std::string_view dst_node_id,
                                          std::span<const base::Prefix> dst_prefixes,
                                          std::span<const base::Prefix> packet_src_prefixes,
                                          std::span<const base::Prefix> packet_dst_prefixes) {
  text_.clear();
  CV_RETURN_IF_ERROR(WriteText(text_, src_node_id, dst_node_id, dst_prefixes, packet_src_prefixes,
                               packet_dst_prefixes));
  return IDOfDigest(Blake2s256(text_));
}

base::Error RouteIdentities::Add(std::string_view src_node_id, std::string_view dst_node_id,
                                 std::span<const base::Prefix> dst_prefixes,
                                 std::span<const base::Prefix> packet_src_prefixes,
                                 std::span<const base::Prefix> packet_dst_prefixes) {
  CV_RETURN_IF_ERROR(WriteText(batch_text_, src_node_id, dst_node_id, dst_prefixes,
                               packet_src_prefixes, packet_dst_prefixes));
  batch_ends_.push_back(batch_text_.size());
  return {};
}

std::span<const IDText> RouteIdentities::TakeIDs() {
  batch_texts_.clear();
  std::size_t begin = 0;
  for (const std::size_t end : batch_ends_) {
    batch_texts_.push_back(std::string_view(batch_text_).substr(begin, end - begin));
    begin = end;
  }
  batch_digests_.resize(batch_texts_.size());
  Blake2s256Each(batch_texts_, batch_digests_);
  batch_ids_.clear();
  for (const Blake2sDigest& digest : batch_digests_) batch_ids_.push_back(IDTextOfDigest(digest));
  batch_text_.clear();
  batch_ends_.clear();
  return batch_ids_;
}

base::Error RouteIdentities::WriteText(std::string& out, std::string_view src_node_id,
                                       std::string_view dst_node_id,
                                       std::span<const base::Prefix> dst_prefixes,
                                       std::span<const base::Prefix> packet_src_prefixes,
                                       std::span<const base::Prefix> packet_dst_prefixes) {
  const std::string_view src_node = base::TrimSpace(src_node_id);
  const std::string_view dst_node = base::TrimSpace(dst_node_id);
  if (src_node.empty() || dst_node.empty()) {
    return base::Error::New("route node IDs must not be empty");
  }
  CV_RETURN_IF_ERROR(src_.last.error);
  CV_RETURN_IF_ERROR(dst_.last.error);
  CV_RETURN_IF_ERROR(src_prefixes_.last.error);
  CV_RETURN_IF_ERROR(NormalizePrefixes(dst_prefixes, "route destination prefixes", dst_prefixes_));
  if (dst_prefixes_.empty()) {
    return base::Error::New("route destination prefixes must not be empty");
  }
  // Packet lists equal to the prefixes they stand in for reuse those texts.
  dst_prefixes_text_.clear();
  CanonicalText(dst_prefixes_text_).Prefixes(dst_prefixes_);
  CV_RETURN_IF_ERROR(
      NormalizePrefixes(packet_src_prefixes, "route packet source prefixes", packet_prefixes_));
  const bool packet_src_is_src =
      packet_prefixes_.empty() || packet_prefixes_ == src_prefixes_.last.normal;
  if (!packet_src_is_src) {
    packet_src_prefixes_text_.clear();
    CanonicalText(packet_src_prefixes_text_).Prefixes(packet_prefixes_);
  }
  CV_RETURN_IF_ERROR(NormalizePrefixes(packet_dst_prefixes, "route packet destination prefixes",
                                       packet_prefixes_));
  CV_RETURN_IF_ERROR(selector_.last.error);

  // The packet lists are never empty here, so only the mode can be left out.
  const std::size_t start = out.size();
  CanonicalText text(out);
  text.Raw(R"({"dst":)");
  text.Raw(dst_.last.text);
  text.Raw(R"(,"dstNodeId":)");
  text.String(dst_node);
  text.Raw(R"(,"dstPrefixes":)");
  text.Raw(dst_prefixes_text_);
  text.Raw(R"(,"packetDstPrefixes":)");
  if (packet_prefixes_.empty() || packet_prefixes_ == dst_prefixes_) {
    text.Raw(dst_prefixes_text_);
  } else {
    text.Prefixes(packet_prefixes_);
  }
  text.Raw(R"(,"packetSrcPrefixes":)");
  text.Raw(packet_src_is_src ? src_prefixes_.last.text : packet_src_prefixes_text_);
  text.Raw(kRouteSchemaMember);
  text.Raw(mode_.last.text);
  text.Raw(R"(,"src":)");
  text.Raw(src_.last.text);
  text.Raw(R"(,"srcNodeId":)");
  text.String(src_node);
  text.Raw(R"(,"srcPrefixes":)");
  text.Raw(src_prefixes_.last.text);
  text.Raw(R"(,"trafficSelector":)");
  text.Raw(selector_.last.text);
  text.Raw("}");
  base::Error err = text.Error();
  for (const base::Error* part_err : {&src_.last.text_error, &dst_.last.text_error,
                                      &mode_.last.text_error, &selector_.last.text_error}) {
    if (!err) err = *part_err;
  }
  if (err) out.resize(start);
  return err;
}

base::Error ValidateID(std::string_view id, std::string_view label) {
  if (id.empty()) return Errorf("{} ID must not be empty", label);
  base::Result<base::Bytes> digest = base::Base64URLDecode(id);
  if (!digest.ok()) {
    return Errorf("{} ID {} has invalid digest encoding: {}", label, base::Quote(id),
                  digest.error());
  }
  if (digest->size() != kIDDigestSize) {
    return Errorf("{} ID {} has digest length {}, want {}", label, base::Quote(id), digest->size(),
                  kIDDigestSize);
  }
  // The strict decoder already refuses stray bits and line breaks; this keeps the rule that
  // only the one canonical text of a digest is an identifier, whatever the decoder accepts.
  if (base::Base64URLEncode(*digest) != id) {
    return Errorf("{} ID {} is not canonical base64url", label, base::Quote(id));
  }
  return base::Error();
}

}  // namespace cv::connectivity
