#include "pkg/utils/uuid.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "base/error.h"

namespace cv::utils {
namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string NewUUID() {
  UUID id;
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    throw std::runtime_error("system random source failed");
  }
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
  return UUIDString(id);
}

base::Result<UUID> ParseUUID(std::string_view text) {
  const base::Error invalid = base::Errorf("invalid UUID {:?}", std::string(text));
  std::string_view body = text;
  if (body.size() == 45 && body.substr(0, 9) == "urn:uuid:") {
    body.remove_prefix(9);
  } else if (body.size() == 38 && body.front() == '{' && body.back() == '}') {
    body = body.substr(1, 36);
  }
  const bool hyphens = body.size() == 36;
  if (!hyphens && body.size() != 32) return invalid;
  UUID id{};
  std::size_t digits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (hyphens && IsHyphenPosition(i)) {
      if (body[i] != '-') return invalid;
      continue;
    }
    const int value = HexDigitValue(body[i]);
    if (value < 0) return invalid;
    id[digits / 2] =
        static_cast<std::uint8_t>(id[digits / 2] | (digits % 2 == 0 ? value << 4 : value));
    ++digits;
  }
  return id;
}

std::string UUIDString(const UUID& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[id[i] >> 4]);
    out.push_back(kDigits[id[i] & 0x0f]);
  }
  return out;
}

}  // namespace cv::utils
