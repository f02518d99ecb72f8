// RFC 8785 JSON Canonicalization Scheme: the one text form of a JSON value that signer and
// verifier both compute before hashing. Members sorted by the UTF-16 code units of their names,
// numbers as ECMAScript prints doubles, minimal string escapes, no white space.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cv::base {

// Fails for NaN or infinite numbers, strings or names that are not valid UTF-8, binary values,
// and nesting deeper than 1000 levels. Integers are treated as the doubles nearest to them, so
// integers beyond 2^53 lose precision as they do in ECMAScript.
Result<std::string> Canonicalize(const nlohmann::ordered_json& value);

// Appends the canonical form of one string value, quoted; fails for text that is not valid UTF-8
// ("invalid UTF-8 in string"), as Canonicalize does. For callers that write a fixed record
// around a few strings without building a JSON value.
Error AppendCanonicalString(std::string& out, std::string_view text);

// Parses JSON text (numbers as doubles, duplicate member names refused) and canonicalises it.
Result<std::string> CanonicalizeText(std::string_view json_text);

}  // namespace cv::base
