// The bootstrap secret: how a local program proves to the agent which user runs it. The client
// keeps a random token in "bootstrap.secret" in its user's data root and presents it when it
// signs in; the agent (root) finds the user whose file holds exactly that token and takes the
// file's owner as the caller. Only somebody who can read that user's file knows its content.
// No locks; every call works on the files directly.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace cv::filestore {

// Client side, in the user's own process: the stored secret, or a new one (32 random bytes as
// 43 base64url characters) written when there is none or the file is empty. The home folder is
// this process's user's.
base::Result<std::string> ReadOrCreateBootstrapSecret(const std::string& subject);

// Agent side: the subject whose secret file under the users root holds exactly secret. Fails
// with "empty secret", or "secret not found" when no user's file matches.
base::Result<std::string> ResolveSubjectBySecret(const std::string& secret);

// Agent side: the subjects that own a non-empty secret file under the users root, in order of
// home folder name. Fails with "cannot read user root".
base::Result<std::vector<std::string>> GetSubjects();

}  // namespace cv::filestore
