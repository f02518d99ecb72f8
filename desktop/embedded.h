// The window's own page files, compiled into the program from "page/" (cmake/embed_files.cmake).
#pragma once

#include <cstddef>
#include <span>

namespace cv::desktop {

struct EmbeddedFile {
  const char* path;
  const unsigned char* bytes;  // null when size is 0
  std::size_t size;
};

std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace cv::desktop
