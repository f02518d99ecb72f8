// The fixed errors that the profiles managers, the profile store and the local API share;
// callers recognise them with base::Is, also when wrapped.
#pragma once

#include "base/error.h"

namespace cv::profshared {

extern const base::Error ErrProfileNotFound;           // "profile not found"
extern const base::Error ErrProfileNameAlreadyExists;  // "profile name already exists"
extern const base::Error ErrNoProfileInUse;            // "no profile in use"
extern const base::Error ErrNoActiveProfile;           // "no active profile"
extern const base::Error ErrNotApplicable;             // "not applicable"
extern const base::Error ErrNotOnBehalfOfAnyUser;      // "not on behalf of any user"
extern const base::Error ErrNotYetSupported;           // "not yet supported"
extern const base::Error ErrProfileNotUp;              // "profile not up"
extern const base::Error ErrResetFailed;               // "reset failed"

}  // namespace cv::profshared
