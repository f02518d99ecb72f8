// Tag: a label on nodes, designated by id or name. Tags nest: with_tag_ids names the tags that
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
  std::string id;
  std::string name;
  std::string origin;
  std::vector<std::string> with_tag_ids;
  Selectors include;
  Selectors exclude;
  RecordsByID<Tag> with_tags_by_id;  // containing tags
  RecordsByID<Tag> tags_by_id;       // member tags
  RecordsByID<Node> nodes_by_id;     // nodes tagged directly

  std::string Dump() const override;
  std::string_view EntityID() const override { return id; }
  std::string_view EntityName() const override { return name; }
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
