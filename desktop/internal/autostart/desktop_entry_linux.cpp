// The XDG autostart file of a Manager.
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/strings.h"
#include "desktop/internal/autostart/autostart.h"
#include "pkg/filestore/files.h"

namespace cv::autostart {
namespace {

// A locale string value: line breaks and backslashes escaped.
std::string EntryValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

std::string ConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) return xdg;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.config";
}

class DesktopEntryManager final : public Manager {
 public:
  DesktopEntryManager(Config cfg, std::string path)
      : cfg_(std::move(cfg)), path_(std::move(path)), exec_([this] {
          std::vector<std::string> elements{cfg_.exec};
          elements.insert(elements.end(), cfg_.args.begin(), cfg_.args.end());
          return DesktopExec(elements);
        }()) {}

  // Enabled: the file exists, its entry is not hidden and starts our executable with our
  // arguments (compared exactly: Linux paths are case-sensitive).
  base::Result<bool> IsEnabled() const override {
    std::ifstream in(path_);
    if (!in) {
      if (errno == ENOENT) return false;
      return base::Errorf("open {}: {}", path_, base::ErrnoText(errno));
    }
    bool in_entry = false;
    bool hidden = false;
    std::optional<std::string> exec;
    for (std::string line; std::getline(in, line);) {
      std::string_view text = base::TrimSpace(line);
      if (text.starts_with("[")) {
        in_entry = text == "[Desktop Entry]";
        continue;
      }
      const std::size_t eq = text.find('=');
      if (!in_entry || eq == std::string_view::npos) continue;
      const std::string_view key = base::TrimSpace(text.substr(0, eq));
      const std::string_view value = base::TrimSpace(text.substr(eq + 1));
      if (key == "Hidden") hidden = value == "true";
      if (key == "Exec") exec = std::string(value);
    }
    return !hidden && exec == exec_;
  }

  base::Error SetEnabled(bool enabled) const override {
    if (!enabled) return filestore::DeleteFile(path_);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    if (ec) return base::Errorf("create {}: {}", path_, base::Error::New(ec.message()));
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += fmt::format("Name={}\n", EntryValue(cfg_.name));
    if (!cfg_.description.empty())
      text += fmt::format("Comment={}\n", EntryValue(cfg_.description));
    text += fmt::format("Exec={}\n", exec_);
    if (!cfg_.icon.empty()) text += fmt::format("Icon={}\n", EntryValue(cfg_.icon));
    text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
    return filestore::WriteFileAtomically(path_, text);
  }

 private:
  Config cfg_;
  std::string path_;
  std::string exec_;
};

}  // namespace

base::Result<std::shared_ptr<const Manager>> New(const Config& cfg) {
  base::Result<Config> normal = NormaliseConfig(cfg);
  if (!normal.ok()) return normal.error();
  std::string path = ConfigHome() + "/autostart/" + normal->identifier + ".desktop";
  return std::shared_ptr<const Manager>(
      std::make_shared<DesktopEntryManager>(std::move(*normal), std::move(path)));
}

}  // namespace cv::autostart
