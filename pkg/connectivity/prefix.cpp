#include "pkg/connectivity/prefix.h"

#include "base/strings.h"

namespace cv::connectivity {

base::Result<base::Prefix> ParseIPPrefix(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return base::Error::New("IP prefix must not be empty");
  // Text without a slash is no prefix: an address alone skips the prefix parser's error.
  if (text.find('/') != std::string_view::npos) {
    if (base::Result<base::Prefix> prefix = base::ParsePrefix(text); prefix.ok()) {
      return prefix->Masked();
    }
  }
  base::Result<base::Addr> addr = base::ParseAddr(text);
  if (!addr.ok()) return base::Errorf("invalid IP prefix {}: {}", base::Quote(text), addr.error());
  return base::PrefixFrom(addr->WithZone(""), addr->BitLen());
}

}  // namespace cv::connectivity
