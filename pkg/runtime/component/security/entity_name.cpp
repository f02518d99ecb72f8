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
  const auto by_name = [](const auto& record) { return record.name; };
  if (word == "net") return NameIn(manifest->networks_by_id(), id, by_name);
  if (word == "tag") return NameIn(manifest->tags_by_id(), id, by_name);
  if (word == "node") return NameIn(manifest->nodes_by_id(), id, by_name);
  if (word == "zone") return NameIn(manifest->zones_by_id(), id, by_name);
  if (word == "group") return NameIn(manifest->groups_by_id(), id, by_name);
  if (word == "user") {
    return NameIn(manifest->users_by_email(), id,
                  [](const cv::security::User& user) { return user.email; });
  }
  return {};
}

}  // namespace cv::component::security
