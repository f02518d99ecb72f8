#include "pkg/runtime/component/security/entity_name.h"

#include "base/strings.h"

namespace cv::component::security {

namespace {
template <class Record, class Name>
std::string NameIn(const cv::security::RecordsByID<Record>& records, const std::string& id,
                   Name name) {
  auto it = records.find(id);
  return it == records.end() || it->second == nullptr ? std::string() : name(*it->second);
}
}  // namespace

std::string SecurityEntityName(const cv::security::Manifest* manifest, std::string_view type,
                               const std::string& id) {
  if (manifest == nullptr) return {};
  const std::string_view word = base::TrimSpace(type);
  const auto by_name = [](const auto& record) { return record.Name; };
  if (word == "net") return NameIn(manifest->NetworksByID, id, by_name);
  if (word == "tag") return NameIn(manifest->TagsByID, id, by_name);
  if (word == "node") return NameIn(manifest->NodesByID, id, by_name);
  if (word == "zone") return NameIn(manifest->ZonesByID, id, by_name);
  if (word == "group") return NameIn(manifest->GroupsByID, id, by_name);
  if (word == "user") {
    return NameIn(manifest->UsersByEmail, id,
                  [](const cv::security::User& user) { return user.Email; });
  }
  return {};
}

}  // namespace cv::component::security
