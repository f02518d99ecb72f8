// Package-internal: lexical path handling ('/'-separated), as the layout code needs it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace cv::filestore {

// The shortest lexically equal path: repeated separators, "." and resolvable ".." removed, no
// trailing separator; "." for an empty path.
std::string CleanPath(std::string_view path);
// The non-empty parts joined with '/' and cleaned; empty when every part is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// The cleaned path without its last element ("." for a bare name, "/" for the root).
std::string ParentDir(std::string_view path);
// The last element of the cleaned path.
std::string BaseName(std::string_view path);

}  // namespace cv::filestore
