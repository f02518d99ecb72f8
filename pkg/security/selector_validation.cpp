// Validation of selector lists: every fault becomes one message that starts with the path of the
// faulty value, and the walk always goes on, so one import reports every fault at once.
#include <fmt/format.h>

#include "base/netip.h"
#include "base/strings.h"
#include "pkg/security/regex_cache.h"
#include "pkg/security/selector_language.h"
#include "pkg/security/semver.h"

namespace cv::security {
namespace {

using Messages = std::vector<std::string>;

bool IsScalar(const base::Json& value) { return !value.is_object() && !value.is_array(); }

bool ValidateString(const base::Json& value, std::string_view path, Messages& messages) {
  if (value.is_string()) return true;
  messages.push_back(fmt::format("{} must be a string", path));
  return false;
}

void ValidateRegex(const std::string& text, std::string_view path, Messages& messages) {
  if (!IsValidSelectorRegex(text)) {
    messages.push_back(fmt::format("{} must be a valid regular expression", path));
  }
}

void ValidateCIDR(const std::string& text, std::string_view path, Messages& messages) {
  if (!base::ParsePrefix(text).ok()) {
    messages.push_back(fmt::format("{} must be a valid CIDR address", path));
  }
}

void ValidateSemver(const std::string& text, std::string_view path, Messages& messages) {
  if (!IsValidSelectorVersion(text)) {
    messages.push_back(fmt::format("{} must be a semantic version", path));
  }
}

void ValidateEnumValue(const DynamicMembershipFieldSpec& spec, const std::string& text,
                       std::string_view path, Messages& messages) {
  const std::string folded = base::ToLower(text);
  for (std::string_view allowed : spec.values) {
    if (base::ToLower(allowed) == folded) return;
  }
  messages.push_back(fmt::format("{} must be one of {}", path, fmt::join(spec.values, ", ")));
}

void ValidateScalar(const DynamicMembershipFieldSpec& spec, const base::Json& value,
                    std::string_view path, Messages& messages) {
  if (value.is_null()) return;
  const std::string_view kind = spec.kind;
  if (kind == kFieldKindBoolean) {
    if (!value.is_boolean()) messages.push_back(fmt::format("{} must be a boolean", path));
    return;
  }
  if (!ValidateString(value, path, messages)) return;
  const std::string& text = value.get_ref<const std::string&>();
  if (kind == kFieldKindEnum) {
    ValidateEnumValue(spec, text, path, messages);
  } else if (kind == kFieldKindSemver) {
    ValidateSemver(text, path, messages);
  } else if (kind == kFieldKindCIDR) {
    ValidateCIDR(text, path, messages);
  }
}

void ValidateOperand(const DynamicMembershipFieldSpec& spec, std::string_view op,
                     const base::Json& operand, std::string_view path, Messages& messages) {
  if (operand.is_null()) {
    messages.push_back(fmt::format("{} must not be null", path));
    return;
  }
  if (op == "equals") {
    ValidateScalar(spec, operand, path, messages);
    return;
  }
  if (!ValidateString(operand, path, messages)) return;
  const std::string& text = operand.get_ref<const std::string&>();
  if (spec.kind == kFieldKindCIDR) {
    ValidateCIDR(text, path, messages);
  } else if (spec.kind == kFieldKindSemver) {
    ValidateSemver(text, path, messages);
  } else if (op == "regex") {
    ValidateRegex(text, path, messages);
  }
}

void ValidateOperatorObject(const DynamicMembershipFieldSpec& spec, const base::Json& object,
                            std::string_view path, Messages& messages) {
  for (const auto& [op, operand] : object.items()) {
    if (!IsDynamicMembershipOperator(spec.kind, op)) {
      messages.push_back(fmt::format("{}.{} is not valid for {} fields", path, op, spec.kind));
      continue;
    }
    if (const base::Json::array_t* elements = ArrayElements(operand)) {
      for (std::size_t j = 0; j < elements->size(); ++j) {
        const base::Json& element = (*elements)[j];
        if (!IsScalar(element)) {
          messages.push_back(fmt::format("{}.{}[{}] must be a scalar operator value", path, op, j));
        } else {
          ValidateOperand(spec, op, element, fmt::format("{}.{}[{}]", path, op, j), messages);
        }
      }
    } else if (operand.is_object()) {
      messages.push_back(fmt::format("{}.{} must be a scalar operator value", path, op));
    } else {
      ValidateOperand(spec, op, operand, fmt::format("{}.{}", path, op), messages);
    }
  }
}

void ValidateSelectorObject(const base::Json& object, std::string_view entity_type,
                            std::string_view path, Messages& messages);

void ValidateFieldValue(const DynamicMembershipFieldSpec& spec, const base::Json& value,
                        std::string_view path, Messages& messages) {
  if (value.is_null()) return;
  if (const base::Json::array_t* elements = ArrayElements(value)) {
    for (std::size_t j = 0; j < elements->size(); ++j) {
      const base::Json& element = (*elements)[j];
      if (!IsScalar(element)) {
        messages.push_back(fmt::format("{}[{}] must be a scalar selector value", path, j));
      } else {
        ValidateScalar(spec, element, fmt::format("{}[{}]", path, j), messages);
      }
    }
    return;
  }
  if (value.is_object()) {
    if (value.empty()) return;
    if (spec.kind == kFieldKindRelationship) {
      ValidateSelectorObject(value, spec.target, path, messages);
    } else {
      ValidateOperatorObject(spec, value, path, messages);
    }
    return;
  }
  ValidateScalar(spec, value, path, messages);
}

void ValidateSelectorObject(const base::Json& object, std::string_view entity_type,
                            std::string_view path, Messages& messages) {
  for (const auto& [key, value] : object.items()) {
    if (key == "include" || key == "exclude") {
      messages.push_back(fmt::format(
          "{}.{} is an aggregate declaration field and cannot be used as a selector predicate",
          path, key));
    } else if (key == "$and" || key == "$or") {
      const base::Json::array_t* elements = ArrayElements(value);
      if (elements == nullptr) {
        messages.push_back(fmt::format("{}.{} must be an array of selector objects", path, key));
        continue;
      }
      for (std::size_t j = 0; j < elements->size(); ++j) {
        if ((*elements)[j].is_object()) {
          ValidateSelectorObject((*elements)[j], entity_type,
                                 fmt::format("{}.{}[{}]", path, key, j), messages);
        } else {
          messages.push_back(fmt::format("{}.{}[{}] must be a selector object", path, key, j));
        }
      }
    } else if (key == "$not") {
      if (value.is_object()) {
        ValidateSelectorObject(value, entity_type, fmt::format("{}.{}", path, key), messages);
      } else {
        messages.push_back(fmt::format("{}.{} must be a selector object", path, key));
      }
    } else if (const DynamicMembershipFieldSpec* spec =
                   FindDynamicMembershipField(entity_type, key)) {
      ValidateFieldValue(*spec, value, fmt::format("{}.{}", path, key), messages);
    } else {
      messages.push_back(fmt::format("{}.{} is not a supported selector field for {} selectors",
                                     path, key, entity_type));
    }
  }
}

}  // namespace

std::vector<std::string> ValidateDynamicMembershipSelectors(const std::vector<base::Json>& list,
                                                            std::string_view entity_type,
                                                            std::string_view list_path) {
  Messages messages;
  for (std::size_t i = 0; i < list.size(); ++i) {
    ValidateSelectorObject(list[i], entity_type, fmt::format("{}[{}]", list_path, i), messages);
  }
  return messages;
}

}  // namespace cv::security
