// The catalogue files, compiled into the program: a table generated from "locales/"
// (cmake/embed_files.cmake), every path beginning with "locales/".
#pragma once

#include <cstddef>
#include <span>

namespace cv::uii18n {

struct EmbeddedFile {
  const char* path;
  const unsigned char* bytes;  // null when size is 0
  std::size_t size;
};

std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace cv::uii18n
