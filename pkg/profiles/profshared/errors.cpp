#include "pkg/profiles/profshared/errors.h"

namespace cv::profshared {

const base::Error ErrProfileNotFound = base::Error::New("profile not found");
const base::Error ErrProfileNameAlreadyExists = base::Error::New("profile name already exists");
const base::Error ErrNoProfileInUse = base::Error::New("no profile in use");
const base::Error ErrNoActiveProfile = base::Error::New("no active profile");
const base::Error ErrNotApplicable = base::Error::New("not applicable");
const base::Error ErrNotOnBehalfOfAnyUser = base::Error::New("not on behalf of any user");
const base::Error ErrNotYetSupported = base::Error::New("not yet supported");
const base::Error ErrProfileNotUp = base::Error::New("profile not up");
const base::Error ErrResetFailed = base::Error::New("reset failed");

}  // namespace cv::profshared
