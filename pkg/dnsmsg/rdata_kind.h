// Which Rdata alternative a record type carries, shared by packing, unpacking and text.
#pragma once

#include <cstdint>

#include "pkg/dnsmsg/message.h"

namespace cv::dnsmsg {

enum class RdataKind { kRaw, kA, kAAAA, kName, kMX, kTXT, kSOA, kSRV, kSVCB };

// A, AAAA, SRV, SVCB and HTTPS are typed in class IN only, as their formats belong to it.
RdataKind RdataKindFor(std::uint16_t type, std::uint16_t klass);

// Whether the names of the type's rdata may be compressed when packing (RFC 3597 section 4).
bool CompressesRdataNames(std::uint16_t type);

}  // namespace cv::dnsmsg
