// The system folders (configuration, state, run) of the agent and the search for its
// configuration files. Each folder is the first of its candidates that is usable:
//   1. <program data>/Corvanet            (+ "/state", "/run")
//   2. <user config>/Corvanet/system      (state and run: <user cache>/Corvanet/system/state|run)
//   3. .Corvanet in the working folder    (+ "/state", "/run")
//   4. <temp>/Corvanet                    (+ "/state", "/run")
// A candidate is usable when it can be created (mode 0700), is owned by this process's user
// without write access for anybody else, and takes a new file. Candidate lists are built anew
// on every call; the platform bases come from FolderSettings and the environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cv::filestore {

// The first usable candidate; empty when none is. Each call probes anew.
std::string OsSystemConfigDir();
std::string OsSystemStateDir();
std::string OsSystemRunDir();

// The candidates in order, without empty or repeated entries; nothing is probed or created.
std::vector<std::string> OsSystemConfigSearchDirs();
std::vector<std::string> OsSystemStateSearchDirs();
std::vector<std::string> OsSystemRunSearchDirs();

// The first configuration search folder holding an entry of that name that is not a folder;
// empty for an empty name or when none has it.
std::string FindSystemConfigFile(std::string_view name);

struct SystemConfigFile {
  std::string content;
  std::string path;
};
// The file found by FindSystemConfigFile; ErrNotExist for an empty name or a file found nowhere.
base::Result<SystemConfigFile> ReadSystemConfigFile(std::string_view name);

}  // namespace cv::filestore
