// Package-internal: file actions under a user's home run with that user's filesystem identity,
// so that a link the user planted leads only where the user may go and whatever is created
// belongs to the user. The switch is per thread (fsuid/fsgid) and only happens when the process
// runs as root; otherwise the guard does nothing.
#pragma once

#include <string>

#include "base/error.h"

namespace cv::filestore {

class ScopedUserFsIdentity {
 public:
  // Takes the subject's (a decimal uid) identity on this thread: its group is the account's, else
  // that of the nearest existing folder of path that the subject owns, else the uid. On failure
  // nothing changed and err() says why.
  ScopedUserFsIdentity(const std::string& subject, const std::string& path);
  // Gives the thread its previous identity back.
  ~ScopedUserFsIdentity();
  ScopedUserFsIdentity(const ScopedUserFsIdentity&) = delete;
  ScopedUserFsIdentity& operator=(const ScopedUserFsIdentity&) = delete;

  const base::Error& err() const { return err_; }

 private:
  base::Error err_;
  bool switched_ = false;
  unsigned previous_uid_ = 0;
  unsigned previous_gid_ = 0;
};

}  // namespace cv::filestore
