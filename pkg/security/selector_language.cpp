#include "pkg/security/selector_language.h"

#include <algorithm>
#include <utility>

#include "pkg/utils/network_types.h"

namespace cv::security {
namespace {

using FieldTable = std::map<std::string_view, DynamicMembershipFieldSpec>;

const std::vector<std::string_view> kOriginValues = {"manual", "reported", "template", "discovery"};

DynamicMembershipFieldSpec Field(std::string_view kind) {
  DynamicMembershipFieldSpec spec;
  spec.kind = kind;
  return spec;
}

DynamicMembershipFieldSpec Relationship(std::string_view target) {
  DynamicMembershipFieldSpec spec = Field(kFieldKindRelationship);
  spec.target = target;
  return spec;
}

DynamicMembershipFieldSpec Enum(std::vector<std::string_view> values) {
  DynamicMembershipFieldSpec spec = Field(kFieldKindEnum);
  spec.values = std::move(values);
  spec.case_insensitive = true;
  return spec;
}

DynamicMembershipFieldSpecs BuildFieldSpecs() {
  const auto network_types = utils::NetworkTypes();
  DynamicMembershipFieldSpecs specs;
  specs[kSelectorTypeUser] = FieldTable{
      {"email", Field(kFieldKindEmail)},
      {"mobile", Field(kFieldKindString)},
      {"role", Enum({"admin", "regular"})},
      {"origin", Enum(kOriginValues)},
      {"inGroups", Relationship(kSelectorTypeGroup)},
      {"node", Relationship(kSelectorTypeNode)},
  };
  specs[kSelectorTypeGroup] = FieldTable{
      {"name", Field(kFieldKindString)},
      {"origin", Enum(kOriginValues)},
      {"inGroups", Relationship(kSelectorTypeGroup)},
      {"users", Relationship(kSelectorTypeUser)},
  };
  specs[kSelectorTypeNode] = FieldTable{
      {"name", Field(kFieldKindString)},
      {"address", Field(kFieldKindString)},
      {"version", Field(kFieldKindSemver)},
      {"platform", Enum({"desktop", "mobile", "appliance", "agent"})},
      {"os", Enum({"linux", "windows", "macos", "ios", "android"})},
      {"arch", Enum({"amd64", "arm64", "armv7", "386"})},
      {"origin", Enum(kOriginValues)},
      {"isIngress", Field(kFieldKindBoolean)},
      {"isEgress", Field(kFieldKindBoolean)},
      {"isRouter", Field(kFieldKindBoolean)},
      {"owner", Relationship(kSelectorTypeUser)},
      {"withTags", Relationship(kSelectorTypeTag)},
      {"networks", Relationship(kSelectorTypeNetwork)},
      {"directNetworks", Relationship(kSelectorTypeNetwork)},
  };
  specs[kSelectorTypeTag] = FieldTable{
      {"name", Field(kFieldKindString)},
      {"origin", Enum(kOriginValues)},
      {"withTags", Relationship(kSelectorTypeTag)},
      {"nodes", Relationship(kSelectorTypeNode)},
  };
  specs[kSelectorTypeNetwork] = FieldTable{
      {"name", Field(kFieldKindString)},
      {"address", Field(kFieldKindCIDR)},
      {"addresses", Field(kFieldKindCIDR)},
      {"type", Enum({network_types.begin(), network_types.end()})},
      {"origin", Enum(kOriginValues)},
      {"services", Field(kFieldKindString)},
      {"inZones", Relationship(kSelectorTypeZone)},
      {"node", Relationship(kSelectorTypeNode)},
      {"directNode", Relationship(kSelectorTypeNode)},
      {"reachableVia", Relationship(kSelectorTypeNetwork)},
      {"reachableFrom", Relationship(kSelectorTypeNetwork)},
  };
  specs[kSelectorTypeZone] = FieldTable{
      {"name", Field(kFieldKindString)},
      {"origin", Enum(kOriginValues)},
      {"inZones", Relationship(kSelectorTypeZone)},
      {"networks", Relationship(kSelectorTypeNetwork)},
  };
  return specs;
}

const std::map<std::string_view, std::vector<std::string_view>> kOperatorsByKind = {
    {kFieldKindString, {"equals", "regex", "startsWith", "contains"}},
    {kFieldKindEmail, {"equals", "regex", "startsWith", "contains", "domain", "subdomain", "user"}},
    {kFieldKindEnum, {"equals"}},
    {kFieldKindBoolean, {"equals"}},
    {kFieldKindSemver, {"eq", "lt", "lte", "gt", "gte"}},
    {kFieldKindCIDR, {"equals", "within", "contains", "overlaps"}},
};

std::optional<std::vector<std::string>> StringArray(const base::Json& value) {
  const base::Json::array_t* elements = ArrayElements(value);
  if (elements == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(elements->size());
  for (const base::Json& element : *elements) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace

const DynamicMembershipFieldSpecs& DynamicMembershipSelectorFieldSpecs() {
  static const DynamicMembershipFieldSpecs specs = BuildFieldSpecs();
  return specs;
}

const DynamicMembershipFieldSpec* FindDynamicMembershipField(std::string_view entity_type,
                                                             std::string_view field) {
  const DynamicMembershipFieldSpecs& specs = DynamicMembershipSelectorFieldSpecs();
  auto type = specs.find(entity_type);
  if (type == specs.end()) return nullptr;
  auto found = type->second.find(field);
  return found == type->second.end() ? nullptr : &found->second;
}

bool IsDynamicMembershipOperator(std::string_view kind, std::string_view op) {
  auto it = kOperatorsByKind.find(kind);
  if (it == kOperatorsByKind.end()) return false;
  return std::find(it->second.begin(), it->second.end(), op) != it->second.end();
}

std::string_view IdentifyingSelectorField(std::string_view entity_type) {
  return entity_type == kSelectorTypeUser ? "email" : "name";
}

base::Json SelectorObject(const msg::ManifestSelector& selector) {
  base::Json out = base::Json::object();
  for (const auto& [key, value] : selector) out[key] = value;
  return out;
}

std::vector<base::Json> SelectorObjects(const Selectors& selectors) {
  std::vector<base::Json> out;
  out.reserve(selectors.size());
  for (const msg::ManifestSelector& selector : selectors) out.push_back(SelectorObject(selector));
  return out;
}

const base::Json::array_t* ArrayElements(const base::Json& value) {
  return value.is_array() ? value.get_ptr<const base::Json::array_t*>() : nullptr;
}

std::optional<std::vector<std::string>> LiteralStringEqualityValues(const base::Json& value) {
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  if (value.is_array()) return StringArray(value);
  if (value.is_object()) {
    auto equals = value.find("equals");
    if (equals == value.end()) return std::nullopt;
    if (equals->is_string()) return std::vector<std::string>{equals->get<std::string>()};
    return StringArray(*equals);
  }
  return std::nullopt;
}

}  // namespace cv::security
