#include "pkg/dnsmsg/rdata_kind.h"

#include "pkg/dnsmsg/dns_types.h"

namespace cv::dnsmsg {

RdataKind RdataKindFor(std::uint16_t type, std::uint16_t klass) {
  const bool in = klass == kClassIN;
  switch (type) {
    case kDnsTypeA:
      return in ? RdataKind::kA : RdataKind::kRaw;
    case kDnsTypeAAAA:
      return in ? RdataKind::kAAAA : RdataKind::kRaw;
    case kDnsTypeNS:
    case kDnsTypeCNAME:
    case kDnsTypePTR:
      return RdataKind::kName;
    case kDnsTypeMX:
      return RdataKind::kMX;
    case kDnsTypeTXT:
      return RdataKind::kTXT;
    case kDnsTypeSOA:
      return RdataKind::kSOA;
    case kDnsTypeSRV:
      return in ? RdataKind::kSRV : RdataKind::kRaw;
    case kDnsTypeSVCB:
    case kDnsTypeHTTPS:
      return in ? RdataKind::kSVCB : RdataKind::kRaw;
    default:
      return RdataKind::kRaw;
  }
}

bool CompressesRdataNames(std::uint16_t type) {
  return type == kDnsTypeNS || type == kDnsTypeCNAME || type == kDnsTypePTR || type == kDnsTypeMX ||
         type == kDnsTypeSOA;
}

}  // namespace cv::dnsmsg
