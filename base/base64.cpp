#include "base/base64.h"

#include <array>

namespace cv::base {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::size_t EncodedSize(std::size_t size, bool pad) {
  return pad ? (size + 2) / 3 * 4 : Base64URLEncodedSize(size);
}

// Writes the EncodedSize(data.size(), pad) characters of the text to out.
void EncodeTo(std::span<const std::uint8_t> data, std::string_view alphabet, bool pad, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    *out++ = alphabet[(v >> 18) & 63];
    *out++ = alphabet[(v >> 12) & 63];
    *out++ = alphabet[(v >> 6) & 63];
    *out++ = alphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    *out++ = alphabet[(v >> 18) & 63];
    *out++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *out++ = alphabet[(v >> 6) & 63];
    if (pad) {
      *out++ = '=';
      if (rest == 1) *out++ = '=';
    }
  }
}

std::string Encode(std::span<const std::uint8_t> data, std::string_view alphabet, bool pad) {
  std::string out(EncodedSize(data.size(), pad), '\0');
  EncodeTo(data, alphabet, pad, out.data());
  return out;
}

Result<Bytes> Decode(std::string_view text, std::string_view alphabet, bool pad) {
  std::array<int, 256> table;
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  std::size_t padding = 0;
  if (pad) {
    if (text.size() % 4 != 0) return Error::New("illegal base64 data: length is not a multiple of 4");
    while (padding < 2 && !text.empty() && text.back() == '=') {
      text.remove_suffix(1);
      ++padding;
    }
  }
  if (text.size() % 4 == 1) return Error::New("illegal base64 data: truncated input");
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return Errorf("illegal base64 data at input byte {}", i);
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Error::New("illegal base64 data: non-zero trailing bits");
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::span<const std::uint8_t> data) { return Encode(data, kStd, true); }
Result<Bytes> Base64Decode(std::string_view text) { return Decode(text, kStd, true); }
std::string Base64URLEncode(std::span<const std::uint8_t> data) {
  return Encode(data, kURL, false);
}
Result<Bytes> Base64URLDecode(std::string_view text) { return Decode(text, kURL, false); }

void Base64URLEncodeTo(std::span<const std::uint8_t> data, std::span<char> out) {
  if (out.size() == Base64URLEncodedSize(data.size())) {
    EncodeTo(data, kURL, false, out.data());
    return;
  }
  Base64URLEncode(data).copy(out.data(), out.size());
}

}  // namespace cv::base
