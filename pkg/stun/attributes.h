// Typed STUN attributes: XOR-MAPPED-ADDRESS, ERROR-CODE and the ICE attributes (RFC 8445,
// RFC 7982). Each reader's GetFrom takes the first attribute of its type: ErrAttributeNotFound
// without one, ErrAttributeSizeInvalid for a value of another size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netip.h"
#include "pkg/stun/message.h"

namespace cv::stun {

struct XorMappedAddress {
  base::AddrPort addr;

  base::Error GetFrom(const Message& m);
  base::Error AddTo(Message& m) const;
};

struct ErrorCodeAttr {
  int code = 0;  // 300..699
  std::string reason;

  base::Error GetFrom(const Message& m);
  // With an empty reason the standard phrase of the code.
  base::Error AddTo(Message& m) const;
};

// The reason phrase of RFC 5389 and RFC 8445 for an error code; empty for others.
std::string_view ErrorReason(int code);

// Req in bits 8 to 15, Resp in bits 0 to 7.
struct TransactionTransmitCounterAttr {
  std::uint32_t value = 0;

  std::uint8_t Req() const { return static_cast<std::uint8_t>(value >> 8); }
  base::Error GetFrom(const Message& m);
  base::Error AddTo(Message& m) const;
};

struct PriorityAttr {
  std::uint32_t value = 0;
  base::Error GetFrom(const Message& m);
  base::Error AddTo(Message& m) const;
};

struct UseCandidateAttr {
  base::Error GetFrom(const Message& m) const;
  base::Error AddTo(Message& m) const;
};

struct ICEControlledAttr {
  std::uint64_t value = 0;
  base::Error GetFrom(const Message& m);
  base::Error AddTo(Message& m) const;
};

struct ICEControllingAttr {
  std::uint64_t value = 0;
  base::Error GetFrom(const Message& m);
  base::Error AddTo(Message& m) const;
};

// The USERNAME text; ErrAttributeNotFound without one.
base::Result<std::string> GetUsername(const Message& m);

}  // namespace cv::stun
