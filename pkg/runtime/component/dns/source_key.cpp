#include "pkg/runtime/component/dns/source_key.h"

#include "base/strings.h"

namespace cv::component::dns {

SourceKey SourceKey::Normalized() const {
  SourceKey key = *this;
  if (key.type.empty()) key.type = kSourceAny;
  if (key.type == kSourceAny) key.id.clear();
  return key;
}

SourceKey SourceKeyFromSubject(std::string_view type, std::string_view id) {
  return SourceKey{std::string(base::TrimSpace(type)), std::string(base::TrimSpace(id))}
      .Normalized();
}

}  // namespace cv::component::dns
