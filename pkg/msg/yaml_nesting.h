// The nesting of YAML collections, read from the text before yaml-cpp parses it: its parser
// recurses once per level.
#pragma once

#include <yaml-cpp/mark.h>

#include <optional>
#include <string_view>

namespace cv::msg {

// The first place where more than max_depth collections are open; nullopt when there is none.
// Block collections are followed by the columns they open at (a "- " or "? " indicator, the
// start of a key; a mapping and a sequence that is one of its values share one), flow
// collections by their brackets outside quoted scalars, comments and block scalars. Unusual
// layouts count high rather than low: a bracket that starts a line of a continued plain scalar
// counts as a flow collection.
std::optional<YAML::Mark> FindExcessNesting(std::string_view yaml, int max_depth);

}  // namespace cv::msg
