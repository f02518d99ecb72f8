#include "pkg/security/security_object_sort.h"

#include "pkg/security/group.h"
#include "pkg/security/network.h"
#include "pkg/security/node.h"
#include "pkg/security/tag.h"
#include "pkg/security/user.h"
#include "pkg/security/zone.h"

namespace cv::security {

std::vector<std::string> SortedStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> sorted = texts;
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

base::Json SelectorsObject(const Selectors& selectors) {
  base::Json out = base::Json::array();
  for (const msg::ManifestSelector& selector : selectors) {
    base::Json object = base::Json::object();
    for (const auto& [key, value] : selector) object[key] = value;
    out.push_back(std::move(object));
  }
  return out;
}

bool CompareUsersByManifestOrder(const User* a, const User* b) { return a->email < b->email; }
bool CompareGroupsByManifestOrder(const Group* a, const Group* b) { return a->name < b->name; }
bool CompareNodesByManifestOrder(const Node* a, const Node* b) { return a->name < b->name; }
bool CompareTagsByManifestOrder(const Tag* a, const Tag* b) { return a->name < b->name; }
bool CompareNetworksByManifestOrder(const Network* a, const Network* b) {
  return a->name < b->name;
}
bool CompareZonesByManifestOrder(const Zone* a, const Zone* b) { return a->name < b->name; }

}  // namespace cv::security
