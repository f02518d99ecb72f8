// The "required" rule of the records that a stored state may hold (the state store applies it on
// every load). Only this package's .cpp files include this header.
#pragma once

#include <initializer_list>
#include <string_view>

#include "base/error.h"

namespace cv::msg::internal {

// One field under the rule: present is whether it holds a value (a text not empty, a number not
// zero, a boolean true, a key not all zero, a nullable list not null).
struct Required {
  std::string_view field;
  bool present;
};

// One line per absent field, in the validator's wording that the state store logs:
// "Key: 'TunnelPeer.Serial' Error:Field validation for 'Serial' failed on the 'required' tag".
base::Error CheckRequired(std::string_view record, std::initializer_list<Required> fields);

}  // namespace cv::msg::internal
