// The display name of the single-user mode's system profile: "system-profile.json" in the system
// configuration folder, {"name"}. Every call resolves the folders again and works on the file
// directly; writes are atomic replacements, so no lock is needed.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "pkg/filestore/paths.h"

namespace cv::profstore {

inline constexpr char kSystemProfileFile[] = "system-profile.json";

// Yields the system folders (and makes sure the protected ones exist).
using SystemPathsFunc = std::function<base::Result<filestore::SystemPaths>()>;

class SystemProfileMetadataStore {
 public:
  explicit SystemProfileMetadataStore(SystemPathsFunc paths) : paths_(std::move(paths)) {}

  // The stored name trimmed; empty without error when the file does not exist. A damaged file
  // is an error.
  base::Result<std::string> Name() const;
  // Stores the name trimmed; an empty one as {}.
  base::Error SaveName(const std::string& name) const;
  // Removes the file; a missing one is no error.
  base::Error Clear() const;

 private:
  base::Result<std::string> Path() const;

  SystemPathsFunc paths_;
};

// The store over GetSystemPaths of the two folders.
SystemProfileMetadataStore NewDefaultSystemProfileMetadataStore(std::string config_dir,
                                                                std::string state_dir);

}  // namespace cv::profstore
