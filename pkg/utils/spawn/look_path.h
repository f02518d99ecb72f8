// Finding an external program on a search path so that the daemon, often root, never runs a
// file another local user could have placed: the first entry holding an executable file of the
// name decides, and that file must lie in an absolute entry and pass filestore::CheckTrustedPath.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace cv::spawn {

// "executable file not found in $PATH": wrapped by LookPath's failure when no entry holds the
// program (a refusal does not wrap it).
extern const base::Error ErrNotFound;

// The PATH value of this process ("" when it has none).
std::string ProcessSearchPath();

// The absolute path of name on search_path (a PATH value; an empty entry means "."). Fails with
// "exec: \"NAME\": " and ErrNotFound, or, for a refused file,
// "PATH refused: search path entry \"ENTRY\" is not absolute" or "PATH refused: " and the trust
// check's error.
base::Result<std::string> LookPath(std::string_view name, std::string_view search_path);

}  // namespace cv::spawn
