// The web UI's built files, compiled into the program: a table generated from the Vite output
// (cmake/embed_files.cmake), every path beginning with "dist/".
#pragma once

#include <cstddef>
#include <span>

namespace cv::webui {

struct EmbeddedFile {
  const char* path;
  const unsigned char* bytes;  // null when size is 0
  std::size_t size;
};

// The built-in table, sorted by path.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace cv::webui
