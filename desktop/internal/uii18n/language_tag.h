// Language tags: the syntax of RFC 5646 (language, extended language, script, region, variants,
// extensions, private use), checked without a registry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cv::uii18n {

// The primary language subtag of a well-formed tag, in lower case ("und" for a tag of private
// use only); none when text is not a well-formed tag.
std::optional<std::string> ParseLanguageTag(std::string_view text);

}  // namespace cv::uii18n
