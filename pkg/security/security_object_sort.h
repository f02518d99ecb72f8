// The orders and list forms of the manifest's canonical object: id lists sorted, selector lists
// as received, and each kind's records in manifest order (users by e-mail, every other kind by
// name, byte-wise ascending). Records with equal sort keys keep their list order.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_fields.h"
#include "pkg/security/entity.h"

namespace cv::security {

struct Group;
struct Network;
struct Node;
struct Tag;
struct User;
struct Zone;

// A sorted copy (byte-wise ascending, duplicates kept).
std::vector<std::string> SortedStrings(const std::vector<std::string>& texts);

// The selectors as a JSON array of objects, exactly as received.
base::Json SelectorsObject(const Selectors& selectors);

// The canonical object of a group, tag or zone: they differ only in the key and the list of
// their own links ("inGroupIds", "withTagIds", "inZoneIds").
template <class Record>
base::Json SelectorRecordObject(const Record& record, std::string_view links_key,
                                const std::vector<std::string>& links) {
  base::Json out;
  base::JsonWriter writer(out);
  writer.Field("name", record.name);
  writer.Field("id", record.id);
  writer.OmitEmpty(links_key, SortedStrings(links));
  writer.Field("origin", record.origin);
  writer.Field("include", SelectorsObject(record.include));
  writer.Field("exclude", SelectorsObject(record.exclude));
  return out;
}

bool CompareUsersByManifestOrder(const User* a, const User* b);
bool CompareGroupsByManifestOrder(const Group* a, const Group* b);
bool CompareNodesByManifestOrder(const Node* a, const Node* b);
bool CompareTagsByManifestOrder(const Tag* a, const Tag* b);
bool CompareNetworksByManifestOrder(const Network* a, const Network* b);
bool CompareZonesByManifestOrder(const Zone* a, const Zone* b);

// The canonical objects of a sorted copy of records; the input keeps its order.
template <class Record, class Less, class Builder>
std::vector<base::Json> SortedSecurityObjects(const std::vector<Record*>& records, Less less,
                                              Builder build) {
  std::vector<Record*> sorted = records;
  std::stable_sort(sorted.begin(), sorted.end(), less);
  std::vector<base::Json> out;
  out.reserve(sorted.size());
  for (const Record* record : sorted) out.push_back(build(*record));
  return out;
}

}  // namespace cv::security
