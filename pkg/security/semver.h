// Semantic versions (Semantic Versioning 2.0.0) as selectors use them: node "version" fields and
// the operands of the version operators.
#pragma once

#include <optional>
#include <string_view>

namespace cv::security {

// Whether the text is a version that a selector may name: the semantic-version pattern (an
// optional lower-case "v", three numeric parts, optional pre-release and build parts) and a
// valid Semantic Versioning 2.0.0 version once "v" is put in front.
bool IsValidSelectorVersion(std::string_view text);

// The precedence of a against b (< 0, 0, > 0); build metadata is ignored and a pre-release
// sorts before its release. Matching is more lenient than validation: "1" and "1.4" read as
// 1.0.0 and 1.4.0. nullopt when either text is no version.
std::optional<int> CompareSelectorVersions(std::string_view a, std::string_view b);

}  // namespace cv::security
