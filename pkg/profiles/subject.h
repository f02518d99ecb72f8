// The subject of a request: the OS user a call is made for, carried in the request context.
#pragma once

#include <string>

#include "base/context.h"

namespace cv::profiles {

// A context that carries the subject.
base::Context WithSubject(const base::Context& ctx, std::string subject);
// The subject the context carries; empty when it carries none.
std::string SubjectFromContext(const base::Context& ctx);

}  // namespace cv::profiles
