// Launch at log-on: one entry per application that the desktop session starts when the user
// logs on. Here the entry is an XDG autostart file,
// "$XDG_CONFIG_HOME/autostart/<identifier>.desktop"; the Windows form (a run-key value holding a
// command line) keeps its quoting as a pure function. A Manager is immutable and its calls work on
// the file directly, from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace cv::autostart {

struct Config {
  std::string name;         // the identifier is derived from it when Identifier is empty
  std::string identifier;   // the entry's name
  std::string description;  // the entry's comment
  std::string exec;         // the executable's path
  std::vector<std::string> args;
  std::string icon;  // an icon name or path; none when empty
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Result<bool> IsEnabled() const = 0;
  virtual base::Error SetEnabled(bool enabled) const = 0;
};

// Normalises cfg and makes the manager of its entry.
base::Result<std::shared_ptr<const Manager>> New(const Config& cfg);

// Trimmed fields, the executable made absolute and clean, the identifier derived and checked.
base::Result<Config> NormaliseConfig(Config cfg);
// Lower case; a-z, 0-9, "." and "_" kept; each run of blanks and dashes one "-"; everything else
// dropped; no "-" at either end.
std::string SanitizeIdentifier(const std::string& text);

// The command line of executable and arguments as Windows programs split it: empty elements left
// out, elements with blanks or tabs quoted, quotes and the backslashes before them escaped.
std::string CommandLine(const std::vector<std::string>& elements);
// The value of a desktop entry's "Exec" key for executable and arguments: arguments quoted and
// escaped by the Desktop Entry rules, "%" doubled, then escaped as a string value.
std::string DesktopExec(const std::vector<std::string>& elements);

}  // namespace cv::autostart
