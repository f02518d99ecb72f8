// The dynamic membership selector language: which fields each selector entity type offers, the
// value kinds with their operators, and the validation of selector lists. A selector is a JSON
// object whose keys must all hold: "$and", "$or", "$not" or a field condition.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "pkg/security/entity.h"

namespace cv::security {

// Entity type words of the selector language (a network is "network" here, not "net").
inline constexpr std::string_view kSelectorTypeUser = "user";
inline constexpr std::string_view kSelectorTypeGroup = "group";
inline constexpr std::string_view kSelectorTypeNode = "node";
inline constexpr std::string_view kSelectorTypeTag = "tag";
inline constexpr std::string_view kSelectorTypeNetwork = "network";
inline constexpr std::string_view kSelectorTypeZone = "zone";

// Field kinds.
inline constexpr std::string_view kFieldKindString = "string";
inline constexpr std::string_view kFieldKindEmail = "email";
inline constexpr std::string_view kFieldKindEnum = "enum";
inline constexpr std::string_view kFieldKindBoolean = "boolean";
inline constexpr std::string_view kFieldKindSemver = "semver";
inline constexpr std::string_view kFieldKindCIDR = "cidr";
inline constexpr std::string_view kFieldKindRelationship = "relationship";

struct DynamicMembershipFieldSpec {
  std::string_view kind;
  std::string_view target;               // relationship fields: the related entity type word
  std::vector<std::string_view> values;  // enum fields: the allowed words, in table order
  bool case_insensitive = false;         // true for every enum field
};

using DynamicMembershipFieldSpecs =
    std::map<std::string_view, std::map<std::string_view, DynamicMembershipFieldSpec>>;

// The selector field table: entity type word -> field name -> description. Built once.
const DynamicMembershipFieldSpecs& DynamicMembershipSelectorFieldSpecs();

// The field of an entity type; nullptr when the type or the field is not in the table.
const DynamicMembershipFieldSpec* FindDynamicMembershipField(std::string_view entity_type,
                                                             std::string_view field);

// Whether the operator name is accepted in an operator object of a field of this kind.
bool IsDynamicMembershipOperator(std::string_view kind, std::string_view op);

// "email" for "user", "name" for every other type word.
std::string_view IdentifyingSelectorField(std::string_view entity_type);

// The selector as a JSON object, the form that validation and matching read.
base::Json SelectorObject(const msg::ManifestSelector& selector);
std::vector<base::Json> SelectorObjects(const Selectors& selectors);

// The elements of a JSON array, or nothing (false) for any other value.
const base::Json::array_t* ArrayElements(const base::Json& value);

// The literal equality texts of a condition value: a text, an array of texts only (possibly
// empty), or an object whose "equals" operand is one of those; nullopt for anything else.
std::optional<std::vector<std::string>> LiteralStringEqualityValues(const base::Json& value);

// Validates element i of the list under "<list_path>[i]" for the entity type and returns every
// message; an empty result means the list is valid.
std::vector<std::string> ValidateDynamicMembershipSelectors(const std::vector<base::Json>& list,
                                                            std::string_view entity_type,
                                                            std::string_view list_path);

}  // namespace cv::security
