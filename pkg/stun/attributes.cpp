#include "pkg/stun/attributes.h"

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace cv::stun {
namespace {

base::Result<std::span<const std::uint8_t>> Sized(const Message& m, std::uint16_t type,
                                                  std::size_t size) {
  auto value = m.Get(type);
  if (!value) return ErrAttributeNotFound;
  if (value->size() != size) return ErrAttributeSizeInvalid;
  return *value;
}

std::uint64_t ReadBig(std::span<const std::uint8_t> v) {
  std::uint64_t out = 0;
  for (std::uint8_t b : v) out = (out << 8) | b;
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> WriteBig(std::uint64_t v) {
  std::array<std::uint8_t, N> out;
  for (std::size_t i = 0; i < N; ++i) out[N - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

}  // namespace

base::Error XorMappedAddress::GetFrom(const Message& m) {
  auto value = m.Get(kAttrXorMappedAddress);
  if (!value) return ErrAttributeNotFound;
  const std::span<const std::uint8_t> v = *value;
  if (v.size() != 8 && v.size() != 20) return ErrAttributeSizeInvalid;
  const std::uint16_t port = static_cast<std::uint16_t>(ReadBig(v.subspan(2, 2)) ^ 0x2112);
  const auto cookie = WriteBig<4>(kMagicCookie);
  if (v[1] == 0x01 && v.size() == 8) {
    std::array<std::uint8_t, 4> ip;
    for (std::size_t i = 0; i < 4; ++i) ip[i] = v[4 + i] ^ cookie[i];
    addr = base::AddrPort(base::AddrFrom4(ip), port);
    return {};
  }
  if (v[1] == 0x02 && v.size() == 20) {
    const TransactionID id = m.ID();
    std::array<std::uint8_t, 16> ip;
    for (std::size_t i = 0; i < 16; ++i) ip[i] = v[4 + i] ^ (i < 4 ? cookie[i] : id[i - 4]);
    addr = base::AddrPort(base::AddrFrom16(ip), port);
    return {};
  }
  return base::Errorf("invalid XOR-MAPPED-ADDRESS family {}", v[1]);
}

base::Error XorMappedAddress::AddTo(Message& m) const {
  const base::Addr ip = addr.Addr().Unmap();
  if (!ip.IsValid()) return base::Error::New("invalid XOR-MAPPED-ADDRESS");
  std::vector<std::uint8_t> v(ip.Is4() ? 8 : 20, 0);
  v[1] = ip.Is4() ? 0x01 : 0x02;
  const auto port = WriteBig<2>(addr.Port() ^ 0x2112u);
  v[2] = port[0];
  v[3] = port[1];
  const auto cookie = WriteBig<4>(kMagicCookie);
  const TransactionID id = m.ID();
  const std::vector<std::uint8_t> bytes = ip.AsSlice();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    v[4 + i] = bytes[i] ^ (i < 4 ? cookie[i] : id[i - 4]);
  }
  return m.Add(kAttrXorMappedAddress, v);
}

std::string_view ErrorReason(int code) {
  switch (code) {
    case 300:
      return "Try Alternate";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 420:
      return "Unknown Attribute";
    case 438:
      return "Stale Nonce";
    case 487:
      return "Role Conflict";
    case 500:
      return "Server Error";
    default:
      return {};
  }
}

base::Error ErrorCodeAttr::GetFrom(const Message& m) {
  auto value = m.Get(kAttrErrorCode);
  if (!value) return ErrAttributeNotFound;
  const std::span<const std::uint8_t> v = *value;
  if (v.size() < 4) return ErrAttributeSizeInvalid;
  code = (v[2] & 0x07) * 100 + v[3];
  reason.assign(reinterpret_cast<const char*>(v.data() + 4), v.size() - 4);
  return {};
}

base::Error ErrorCodeAttr::AddTo(Message& m) const {
  if (code < 300 || code > 699) return base::Errorf("invalid STUN error code {}", code);
  const std::string_view text = reason.empty() ? ErrorReason(code) : std::string_view(reason);
  std::vector<std::uint8_t> v(4 + text.size(), 0);
  v[2] = static_cast<std::uint8_t>(code / 100);
  v[3] = static_cast<std::uint8_t>(code % 100);
  std::copy(text.begin(), text.end(), v.begin() + 4);
  return m.Add(kAttrErrorCode, v);
}

base::Error TransactionTransmitCounterAttr::GetFrom(const Message& m) {
  CV_ASSIGN_OR_RETURN(auto v, Sized(m, kAttrTransactionTransmitCounter, 4));
  value = static_cast<std::uint32_t>(ReadBig(v));
  return {};
}
base::Error TransactionTransmitCounterAttr::AddTo(Message& m) const {
  return m.Add(kAttrTransactionTransmitCounter, WriteBig<4>(value));
}

base::Error PriorityAttr::GetFrom(const Message& m) {
  CV_ASSIGN_OR_RETURN(auto v, Sized(m, kAttrPriority, 4));
  value = static_cast<std::uint32_t>(ReadBig(v));
  return {};
}
base::Error PriorityAttr::AddTo(Message& m) const {
  return m.Add(kAttrPriority, WriteBig<4>(value));
}

base::Error UseCandidateAttr::GetFrom(const Message& m) const {
  return Sized(m, kAttrUseCandidate, 0).error();
}
base::Error UseCandidateAttr::AddTo(Message& m) const { return m.Add(kAttrUseCandidate, {}); }

base::Error ICEControlledAttr::GetFrom(const Message& m) {
  CV_ASSIGN_OR_RETURN(auto v, Sized(m, kAttrICEControlled, 8));
  value = ReadBig(v);
  return {};
}
base::Error ICEControlledAttr::AddTo(Message& m) const {
  return m.Add(kAttrICEControlled, WriteBig<8>(value));
}

base::Error ICEControllingAttr::GetFrom(const Message& m) {
  CV_ASSIGN_OR_RETURN(auto v, Sized(m, kAttrICEControlling, 8));
  value = ReadBig(v);
  return {};
}
base::Error ICEControllingAttr::AddTo(Message& m) const {
  return m.Add(kAttrICEControlling, WriteBig<8>(value));
}

base::Result<std::string> GetUsername(const Message& m) {
  auto value = m.Get(kAttrUsername);
  if (!value) return ErrAttributeNotFound;
  return std::string(value->begin(), value->end());
}

}  // namespace cv::stun
