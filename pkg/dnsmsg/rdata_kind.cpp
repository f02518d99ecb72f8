#include "pkg/dnsmsg/rdata_kind.h"

#include "pkg/dnsmsg/dns_types.h"

namespace cv::dnsmsg {

RdataKind RdataKindFor(std::uint16_t type, std::uint16_t klass) {
  const bool in = klass == kClassIN;
  switch (type) {
    case kDNSTypeA:
      return in ? RdataKind::kA : RdataKind::kRaw;
    case kDNSTypeAAAA:
      return in ? RdataKind::kAAAA : RdataKind::kRaw;
    case kDNSTypeNS:
    case kDNSTypeCNAME:
    case kDNSTypePTR:
      return RdataKind::kName;
    case kDNSTypeMX:
      return RdataKind::kMX;
    case kDNSTypeTXT:
      return RdataKind::kTXT;
    case kDNSTypeSOA:
      return RdataKind::kSOA;
    case kDNSTypeSRV:
      return in ? RdataKind::kSRV : RdataKind::kRaw;
    case kDNSTypeSVCB:
    case kDNSTypeHTTPS:
      return in ? RdataKind::kSVCB : RdataKind::kRaw;
    default:
      return RdataKind::kRaw;
  }
}

bool CompressesRdataNames(std::uint16_t type) {
  return type == kDNSTypeNS || type == kDNSTypeCNAME || type == kDNSTypePTR || type == kDNSTypeMX ||
         type == kDNSTypeSOA;
}

}  // namespace cv::dnsmsg
