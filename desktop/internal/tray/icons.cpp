#include "desktop/internal/tray/icons.h"

#include <stdexcept>
#include <string>

#include "desktop/internal/tray/embedded.h"

namespace cv::tray {
namespace {

Icon Load(const std::string& name) {
  const std::string path = "icons/" + name + ".png";
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    if (path == f.path) return {name, {f.bytes, f.size}};
  }
  throw std::logic_error("missing tray icon " + path);
}

}  // namespace

std::array<Icon, 4> IconSet(bool dark) {
  const std::string theme = dark ? "-dark" : "-light";
  return {Load("tray-unknown" + theme), Load("tray-active" + theme), Load("tray-problem" + theme),
          Load("tray-inactive" + theme)};
}

std::array<Icon, 8> AllIcons() {
  std::array<Icon, 4> dark = IconSet(true), light = IconSet(false);
  return {dark[0], dark[1], dark[2], dark[3], light[0], light[1], light[2], light[3]};
}

}  // namespace cv::tray
