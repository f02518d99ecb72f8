#include "pkg/api/errors.h"

namespace cv::api {

const base::Error ErrUnauthorized = base::Error::New("unauthorized");
const base::Error ErrInvalidQueryParameter = base::Error::New("invalid query parameter");

}  // namespace cv::api
