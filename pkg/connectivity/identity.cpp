#include "pkg/connectivity/identity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/base64.h"
#include "base/canonical_json.h"
#include "base/json.h"
#include "base/strings.h"

namespace cv::connectivity {
namespace {

using base::Errorf;
using base::Json;

constexpr std::size_t kIDDigestSize = 12;
constexpr std::string_view kTargetSchema = "cv.connectivity.target.v2";
constexpr std::string_view kRouteSchema = "cv.connectivity.route.v1";

base::Result<SubjectRef> NormalizeSubjectRef(const SubjectRef& ref, std::string_view label) {
  SubjectRef out{base::ToLower(base::TrimSpace(ref.type)), std::string(base::TrimSpace(ref.id))};
  if (out.type.empty()) return Errorf("{} subject type must not be empty", label);
  if (out.id.empty()) return Errorf("{} subject ID must not be empty", label);
  return out;
}

// Masked, sorted by address (IPv4 first) and then length, without repeats.
base::Result<std::vector<base::Prefix>> NormalizePrefixes(const std::vector<base::Prefix>& prefixes,
                                                          std::string_view label) {
  std::vector<base::Prefix> out;
  out.reserve(prefixes.size());
  for (const base::Prefix& prefix : prefixes) {
    if (!prefix.IsValid()) return Errorf("{}: invalid IP prefix", label);
    out.push_back(prefix.Masked());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Canonical JSON text of a record of fixed shape, written directly: the caller writes the
// members in their canonical order (names by UTF-16 code units). A string that is not UTF-8
// fails the text as Canonicalize would.
class CanonicalText {
 public:
  void Raw(std::string_view text) { out_ += text; }
  void String(std::string_view text) {
    if (!err_) err_ = base::AppendCanonicalString(out_, text);
  }
  void Subject(const SubjectRef& ref) {
    Raw(R"({"id":)");
    String(ref.id);
    Raw(R"(,"type":)");
    String(ref.type);
    Raw("}");
  }
  void Prefixes(const std::vector<base::Prefix>& prefixes) {
    Raw("[");
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
      if (i > 0) Raw(",");
      String(prefixes[i].String());
    }
    Raw("]");
  }
  void Value(const Json& value) {
    if (err_) return;
    base::Result<std::string> text = base::Canonicalize(value);
    if (text.ok()) {
      out_ += *text;
    } else {
      err_ = text.error();
    }
  }
  base::Result<std::string> Take() {
    if (err_) return Errorf("canonicalize JSON input: {}", err_);
    return std::move(out_);
  }

 private:
  std::string out_;
  base::Error err_;
};

// BLAKE2s-256, fetched once: a fetch per digest costs more than the digest of a short text.
const EVP_MD* Blake2s256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

base::Error DigestUnavailable() {
  return base::Error::New("hash canonical JSON input: BLAKE2s-256 is unavailable");
}

// A digest context for each thread, made once and set up again for every digest.
class DigestContext {
 public:
  DigestContext() : ctx_(EVP_MD_CTX_new()) {}
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  ~DigestContext() { EVP_MD_CTX_free(ctx_); }
  EVP_MD_CTX* get() const { return ctx_; }

 private:
  EVP_MD_CTX* ctx_;
};

// The first 12 bytes of the BLAKE2s-256 digest of a canonical text.
base::Result<std::string> DigestCanonical(std::string_view canonical) {
  thread_local DigestContext context;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  const EVP_MD* md = Blake2s256();
  EVP_MD_CTX* ctx = context.get();
  if (md == nullptr || ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, canonical.data(), canonical.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, digest.data(), &size) != 1 || size < kIDDigestSize) {
    return DigestUnavailable();
  }
  return base::Base64URLEncode(std::span<const std::uint8_t>(digest.data(), kIDDigestSize));
}

// The canonical text of {"schema", "dst": {"type", "id"}}.
base::Result<std::string> TargetIdentityText(std::string_view destination_type,
                                             std::string_view destination_id) {
  CV_ASSIGN_OR_RETURN(SubjectRef dst, NormalizeSubjectRef(SubjectRef{std::string(destination_type),
                                                                     std::string(destination_id)},
                                                          "target destination"));
  CanonicalText text;
  text.Raw(R"({"dst":)");
  text.Subject(dst);
  text.Raw(R"(,"schema":)");
  text.String(kTargetSchema);
  text.Raw("}");
  return text.Take();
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
  if (Blake2s256() == nullptr) return DigestUnavailable();
  return {};
}

base::Result<TargetID> BuildTargetID(std::string_view destination_type,
                                     std::string_view destination_id) {
  CV_ASSIGN_OR_RETURN(std::string canonical, TargetIdentityText(destination_type, destination_id));
  return DigestCanonical(canonical);
}

base::Result<RouteID> BuildRouteID(const RouteIdentityInput& input) {
  std::string src_node_id(base::TrimSpace(input.src_node_id));
  std::string dst_node_id(base::TrimSpace(input.dst_node_id));
  if (src_node_id.empty() || dst_node_id.empty()) {
    return base::Error::New("route node IDs must not be empty");
  }
  CV_ASSIGN_OR_RETURN(SubjectRef src, NormalizeSubjectRef(input.src, "route source"));
  CV_ASSIGN_OR_RETURN(SubjectRef dst, NormalizeSubjectRef(input.dst, "route destination"));
  CV_ASSIGN_OR_RETURN(std::vector<base::Prefix> src_prefixes,
                      NormalizePrefixes(input.src_prefixes, "route source prefixes"));
  if (src_prefixes.empty()) return base::Error::New("route source prefixes must not be empty");
  CV_ASSIGN_OR_RETURN(std::vector<base::Prefix> dst_prefixes,
                      NormalizePrefixes(input.dst_prefixes, "route destination prefixes"));
  if (dst_prefixes.empty()) {
    return base::Error::New("route destination prefixes must not be empty");
  }
  CV_ASSIGN_OR_RETURN(std::vector<base::Prefix> packet_src_prefixes,
                      NormalizePrefixes(input.packet_src_prefixes, "route packet source prefixes"));
  if (packet_src_prefixes.empty()) packet_src_prefixes = src_prefixes;
  CV_ASSIGN_OR_RETURN(
      std::vector<base::Prefix> packet_dst_prefixes,
      NormalizePrefixes(input.packet_dst_prefixes, "route packet destination prefixes"));
  if (packet_dst_prefixes.empty()) packet_dst_prefixes = dst_prefixes;
  const TrafficSelector& selector = input.traffic_selector;
  CV_ASSIGN_OR_RETURN(TrafficSelector normalized_selector,
                      NormalizeTrafficSelector(selector.service_ids, selector.protocol,
                                               selector.source_ports, selector.destination_ports));
  std::string mode = base::ToLower(base::TrimSpace(input.source_network_mode));

  // The packet lists are never empty here, so only the mode can be left out.
  CanonicalText text;
  text.Raw(R"({"dst":)");
  text.Subject(dst);
  text.Raw(R"(,"dstNodeId":)");
  text.String(dst_node_id);
  text.Raw(R"(,"dstPrefixes":)");
  text.Prefixes(dst_prefixes);
  text.Raw(R"(,"packetDstPrefixes":)");
  text.Prefixes(packet_dst_prefixes);
  text.Raw(R"(,"packetSrcPrefixes":)");
  text.Prefixes(packet_src_prefixes);
  text.Raw(R"(,"schema":)");
  text.String(kRouteSchema);
  if (!mode.empty()) {
    text.Raw(R"(,"sourceNetworkMode":)");
    text.String(mode);
  }
  text.Raw(R"(,"src":)");
  text.Subject(src);
  text.Raw(R"(,"srcNodeId":)");
  text.String(src_node_id);
  text.Raw(R"(,"srcPrefixes":)");
  text.Prefixes(src_prefixes);
  text.Raw(R"(,"trafficSelector":)");
  text.Value(Json(normalized_selector));
  text.Raw("}");
  CV_ASSIGN_OR_RETURN(std::string canonical, text.Take());
  return DigestCanonical(canonical);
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
