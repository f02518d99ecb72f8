#include "pkg/runtime/component/nodecatalog/state.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/json_fields.h"
#include "base/netip.h"
#include "base/strings.h"

namespace cv::component::nodecatalog {

template <class V>
void Fields(V& v, base::RecordOf<State> auto& r) {
  v.Field("favoriteNodeIds", r.favorite_node_ids);
  v.Field("domain", r.domain);
}
CV_DEFINE_JSON(State)

State State::Clone() const {
  State out;
  out.domain = NormalizeDomain(domain);
  if (favorite_node_ids) {
    std::vector<std::string> ids = *favorite_node_ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    out.favorite_node_ids = std::move(ids);
  }
  return out;
}

base::Error State::Validate() const {
  if (!favorite_node_ids) return {};
  for (std::size_t i = 0; i < favorite_node_ids->size(); ++i) {
    if ((*favorite_node_ids)[i].empty()) {
      return base::Errorf("favoriteNodeIds[{}]: must not be empty", i);
    }
  }
  return {};
}

namespace {
std::string_view StripDots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}
}  // namespace

std::string NormalizeDomain(std::string_view domain) {
  std::string out = base::ToLower(StripDots(base::TrimSpace(domain)));
  return out.empty() ? std::string(kDefaultDomain) : out;
}

std::string NormalizeAddress(std::string_view address) {
  const std::string_view text = base::TrimSpace(address);
  if (base::Result<base::Prefix> prefix = base::ParsePrefix(text); prefix.ok()) {
    return prefix->Addr().String();
  }
  if (base::Result<base::Addr> addr = base::ParseAddr(text); addr.ok()) return addr->String();
  return {};
}

std::string BuildFQDN(std::string_view name, std::string_view domain) {
  const std::string label = base::ToLower(StripDots(base::TrimSpace(name)));
  if (label.empty()) return {};
  return label + "." + NormalizeDomain(domain);
}

}  // namespace cv::component::nodecatalog
