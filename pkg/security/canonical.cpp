#include "pkg/security/canonical.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/base64.h"
#include "base/canonical_json.h"
#include "base/json.h"
#include "pkg/cryptography/primitives.h"

namespace cv::security {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool IsContinuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at text[i], or 0 when the byte there starts none.
std::size_t ValidSequenceLength(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(text[i + k]); };
  const std::uint8_t b0 = at(0);
  if (b0 < 0x80) return 1;
  const std::size_t left = text.size() - i;
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && IsContinuation(at(1)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const std::uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const std::uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && IsContinuation(at(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const std::uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const std::uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && IsContinuation(at(2)) && IsContinuation(at(3)) ? 4 : 0;
  }
  return 0;
}

// Whether text needed a change; when it did, out holds the mended text.
bool MendUTF8(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = ValidSequenceLength(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return false;
  out.assign(text.substr(0, i));
  while (i < text.size()) {
    const std::size_t n = ValidSequenceLength(text, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return true;
}

// Past this depth the canonicaliser refuses the value anyway; stop before the stack suffers.
constexpr int kMaxMendDepth = 1001;

void MendStrings(base::Json& value, int depth = 0) {
  if (depth > kMaxMendDepth) return;
  std::string mended;
  if (value.is_string()) {
    if (MendUTF8(value.get_ref<const std::string&>(), mended)) value = std::move(mended);
  } else if (value.is_array()) {
    for (base::Json& item : value) MendStrings(item, depth + 1);
  } else if (value.is_object()) {
    bool names_mended = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      MendStrings(it.value(), depth + 1);
      names_mended = names_mended || MendUTF8(it.key(), mended);
    }
    if (!names_mended) return;
    base::Json rebuilt = base::Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      rebuilt[MendUTF8(key, mended) ? mended : key] = std::move(it.value());
    }
    value = std::move(rebuilt);
  }
}

}  // namespace

base::Result<std::string> CanonicalJSON(base::Json value) {
  MendStrings(value);
  return base::Canonicalize(value);
}

base::Result<std::string> HashString(std::string_view text) {
  CV_ASSIGN_OR_RETURN(const cryptography::Digest digest,
                      cryptography::Blake2s256({base::AsBytes(text)}));
  return base::Base64Encode(digest);
}

}  // namespace cv::security
