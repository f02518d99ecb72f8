// A static file handler over a FileTree: the content type by extension, byte ranges (one as a
// plain part, several as "multipart/byteranges"), and the conditions that apply to files with
// neither modification time nor entity tag. A path naming "index.html" is redirected to its
// folder and a folder without its trailing "/" to the path with one.
#pragma once

#include <string_view>

#include "pkg/api/http_types.h"
#include "pkg/webui/file_tree.h"

namespace cv::webui {

// The content type of a file by the extension of its name.
std::string_view ContentTypeOf(std::string_view name);

// A plain-text answer with the nosniff header: text and a line break.
void WritePlainError(api::Response& res, int status, std::string_view text);

class StaticFiles {
 public:
  // tree outlives the handler.
  explicit StaticFiles(const FileTree& tree) : tree_(tree) {}

  // Answers req, whose path is the decoded "/" + name in the tree.
  void Serve(const api::Request& req, api::Response& res) const;

 private:
  void ServeContent(const api::Request& req, std::string_view name, std::string_view content,
                    api::Response& res) const;

  const FileTree& tree_;
};

}  // namespace cv::webui
