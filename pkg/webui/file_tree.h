// A read-only tree of files: the part of an embedded table below one folder, opened by name.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "pkg/webui/embedded.h"

namespace cv::webui {

// Whether name is a valid name in a tree: "." (the root), or elements separated by "/" with no
// empty, "." or ".." element (so no leading or trailing "/").
bool ValidTreeName(std::string_view name);

class FileTree {
 public:
  enum class Kind { kNone, kFile, kFolder };
  struct Entry {
    Kind kind = Kind::kNone;
    std::string_view bytes;  // a file's content
  };

  // The files of table under folder root, named relative to it; fails when root holds nothing.
  static base::Result<FileTree> Sub(std::span<const EmbeddedFile> table, std::string_view root);

  // What name is; kNone for an invalid or missing name.
  Entry Open(std::string_view name) const;
  // The content of the file name.
  base::Result<std::string_view> ReadFile(std::string_view name) const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::set<std::string, std::less<>> folders_;  // "." and every folder holding a file
};

}  // namespace cv::webui
