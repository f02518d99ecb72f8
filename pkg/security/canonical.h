// The canonical text and hash that seals carry: the RFC 8785 form of a JSON value and the
// padded standard base64 of its BLAKE2s-256 digest. Issuer and agent must compute the same text.
#pragma once

#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "base/result.h"

namespace cv::security {

// The RFC 8785 text of value. Texts are written as UTF-8, each invalid byte (in values and in
// member names) as U+FFFD, as the issuer's serialiser does before canonicalising.
base::Result<std::string> CanonicalJSON(base::Json value);

// The 44-character standard base64 (padded) of the unkeyed BLAKE2s-256 digest of text.
base::Result<std::string> HashString(std::string_view text);

}  // namespace cv::security
