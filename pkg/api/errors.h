// The error values of the local API. The profiles manager's values are the very same objects
// under the API's names, so base::Is matches either way; the runtime's values, the file store's
// "file does not exist" and the inventory's typed error are recognised where they are defined.
#pragma once

#include "base/error.h"
#include "pkg/profiles/profshared/errors.h"

namespace cv::api {

extern const base::Error ErrUnauthorized;           // "unauthorized"
extern const base::Error ErrInvalidQueryParameter;  // "invalid query parameter"

inline const base::Error& ErrProfileNotFound = profshared::ErrProfileNotFound;
inline const base::Error& ErrProfileNameExists = profshared::ErrProfileNameAlreadyExists;
inline const base::Error& ErrNoProfileInUse = profshared::ErrNoProfileInUse;
inline const base::Error& ErrNoActiveProfile = profshared::ErrNoActiveProfile;
inline const base::Error& ErrNotApplicable = profshared::ErrNotApplicable;
inline const base::Error& ErrNoSubject = profshared::ErrNotOnBehalfOfAnyUser;
inline const base::Error& ErrNotSupported = profshared::ErrNotYetSupported;
inline const base::Error& ErrResetFailed = profshared::ErrResetFailed;
inline const base::Error& ErrProfileNotUp = profshared::ErrProfileNotUp;

}  // namespace cv::api
