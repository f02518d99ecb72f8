// The icon files, compiled into the program: a table generated from "icons/"
// (cmake/embed_files.cmake), every path beginning with "icons/".
#pragma once

#include <cstddef>
#include <span>

namespace cv::tray {

struct EmbeddedFile {
  const char* path;
  const unsigned char* bytes;  // null when size is 0
  std::size_t size;
};

std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace cv::tray
