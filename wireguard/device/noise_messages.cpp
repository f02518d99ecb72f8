#include "wireguard/device/noise_messages.h"

#include <algorithm>

namespace cv::wireguard::device {
namespace {

// Sequential little-endian writer and reader over a message of fixed layout.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}
  Writer& U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
    return *this;
  }
  Writer& Bytes(std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), out_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ += bytes.size();
    return *this;
  }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  Reader& U32(std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{in_[pos_++]} << (8 * i);
    return *this;
  }
  Reader& Bytes(std::span<std::uint8_t> bytes) {
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), bytes.size(), bytes.begin());
    pos_ += bytes.size();
    return *this;
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace

std::array<std::uint8_t, kMessageInitiationSize> MessageInitiation::Marshal() const {
  std::array<std::uint8_t, kMessageInitiationSize> out;
  Writer(out)
      .U32(Type)
      .U32(Sender)
      .Bytes(Ephemeral)
      .Bytes(Static)
      .Bytes(Timestamp)
      .Bytes(MAC1)
      .Bytes(MAC2);
  return out;
}

bool MessageInitiation::Unmarshal(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kMessageInitiationSize) return false;
  Reader(bytes)
      .U32(Type)
      .U32(Sender)
      .Bytes(Ephemeral)
      .Bytes(Static)
      .Bytes(Timestamp)
      .Bytes(MAC1)
      .Bytes(MAC2);
  return true;
}

std::array<std::uint8_t, kMessageResponseSize> MessageResponse::Marshal() const {
  std::array<std::uint8_t, kMessageResponseSize> out;
  Writer(out).U32(Type).U32(Sender).U32(Receiver).Bytes(Ephemeral).Bytes(Empty).Bytes(MAC1).Bytes(
      MAC2);
  return out;
}

bool MessageResponse::Unmarshal(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kMessageResponseSize) return false;
  Reader(bytes).U32(Type).U32(Sender).U32(Receiver).Bytes(Ephemeral).Bytes(Empty).Bytes(MAC1).Bytes(
      MAC2);
  return true;
}

std::array<std::uint8_t, kMessageCookieReplySize> MessageCookieReply::Marshal() const {
  std::array<std::uint8_t, kMessageCookieReplySize> out;
  Writer(out).U32(Type).U32(Receiver).Bytes(Nonce).Bytes(Cookie);
  return out;
}

bool MessageCookieReply::Unmarshal(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kMessageCookieReplySize) return false;
  Reader(bytes).U32(Type).U32(Receiver).Bytes(Nonce).Bytes(Cookie);
  return true;
}

}  // namespace cv::wireguard::device
