#include "pkg/runtime/component/dns/source_key.h"

#include <functional>
#include <utility>

#include "base/strings.h"

namespace cv::component::dns {

SourceKey SourceKey::Normalized() const& { return SourceKey(*this).Normalized(); }

SourceKey SourceKey::Normalized() && {
  if (type.empty()) type = kSourceAny;
  if (type == kSourceAny) id.clear();
  return std::move(*this);
}

std::size_t SourceKeyHash::operator()(const SourceKey& key) const {
  const std::hash<std::string> hash;
  return hash(key.type) * 31 + hash(key.id);
}

SourceKey SourceKeyFromSubject(std::string_view type, std::string_view id) {
  return SourceKey{std::string(base::TrimSpace(type)), std::string(base::TrimSpace(id))}
      .Normalized();
}

}  // namespace cv::component::dns
