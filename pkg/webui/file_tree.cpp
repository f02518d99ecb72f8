#include "pkg/webui/file_tree.h"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace cv::webui {

bool ValidTreeName(std::string_view name) {
  if (name == ".") return true;
  while (true) {
    const std::size_t slash = name.find('/');
    const std::string_view element = name.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

base::Result<FileTree> FileTree::Sub(std::span<const EmbeddedFile> table, std::string_view root) {
  const std::string prefix = std::string(root) + "/";
  FileTree tree;
  for (const EmbeddedFile& file : table) {
    std::string_view path = file.path;
    if (!path.starts_with(prefix)) continue;
    path.remove_prefix(prefix.size());
    if (!ValidTreeName(path) || path == ".") continue;
    const char* bytes = reinterpret_cast<const char*>(file.bytes);
    tree.files_.emplace(std::string(path), std::string_view(bytes, file.size));
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      tree.folders_.emplace(path.substr(0, slash));
    }
  }
  if (tree.files_.empty()) return base::Errorf("open {}: file does not exist", root);
  tree.folders_.emplace(".");
  return tree;
}

FileTree::Entry FileTree::Open(std::string_view name) const {
  if (!ValidTreeName(name)) return {};
  if (auto it = files_.find(name); it != files_.end()) return {Kind::kFile, it->second};
  if (folders_.contains(name)) return {Kind::kFolder, {}};
  return {};
}

base::Result<std::string_view> FileTree::ReadFile(std::string_view name) const {
  const Entry entry = Open(name);
  if (entry.kind == Kind::kFolder) return base::Errorf("read {}: is a directory", name);
  if (entry.kind == Kind::kNone) return base::Errorf("open {}: file does not exist", name);
  return entry.bytes;
}

}  // namespace cv::webui
