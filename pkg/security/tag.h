// Tag: a label on nodes, designated by id or name. Tags nest: WithTagIDs names the tags that
// contain this one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "pkg/security/entity.h"

namespace cv::security {

struct Node;

struct Tag final : Entity {
  std::string ID;
  std::string Name;
  std::string Origin;
  std::vector<std::string> WithTagIDs;
  Selectors Include;
  Selectors Exclude;
  RecordsByID<Tag> WithTagsByID;  // containing tags
  RecordsByID<Tag> TagsByID;      // member tags
  RecordsByID<Node> NodesByID;    // nodes tagged directly

  std::string Dump() const override;
  std::string_view EntityID() const override { return ID; }
  std::string_view EntityName() const override { return Name; }
  static constexpr security::EntityType kType = kEntityTypeTag;
  security::EntityType EntityType() const override { return kType; }
  // "tag:" and the name.
  std::string String() const override;

  bool IsTaggedWith(const Tag& tag) const;
  bool HasTagMember(const Tag& tag) const;
  // The tag's nodes and those of every tag nested in it, each once. Ends on a cycle of tags.
  Entities ResolveToNodes() const;
  base::Json SecurityObject() const;
};

}  // namespace cv::security
