// The web proxy's page files, compiled into the program (cmake/embed_files.cmake): every path
// begins with "assets/".
#pragma once

#include <span>

#include "pkg/webui/embedded.h"

namespace cv::component::webproxy {

using EmbeddedFile = webui::EmbeddedFile;

std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace cv::component::webproxy
