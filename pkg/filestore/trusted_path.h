// Whether a file or folder can only have been placed by the administrator or by this process's
// user, so that settings read from it cannot come from another local user.
#pragma once

#include <string>

#include "base/error.h"

namespace cv::filestore {

// The path is resolved (links followed); every element from the root down must be owned by
// root or by this process's user and must not be writable by group or others. An ancestor
// folder with the sticky bit (such as /tmp) may be writable by all: nobody can replace another
// user's entries in it. Elements that do not exist yet are skipped, so a folder that is still to
// be made is judged by the folders that will hold it. The error names the offending element:
// "/tmp/x: owned by uid 1000" or "/srv/cfg: writable by group or others".
base::Error CheckTrustedPath(const std::string& path);

}  // namespace cv::filestore
