// The JSON conventions of every record of the controller messages (package msg) are those of
// base/json_fields.h: keys are exactly the documented ones, "omitted when empty" is OmitEmpty, an
// optional field (std::optional) is written whenever present, every other field is always
// written. Each record converts to and from base::Json through to_json/from_json (found by ADL).
// Read documents with base::Decode: a malformed one gives an Error whose text names the field
// path ("field \"tunnelPeers[0].serial\": type must be string, but is number"), never an
// exception. This header adds the two value shapes the messages need beyond plain fields.
#pragma once

#include <optional>
#include <vector>

#include "base/json.h"

namespace cv::msg {

// A raw JSON value carried without interpretation. nullopt is "no value" (not written where the
// field is omitted when empty); a present JSON null is a value and is written as null.
using RawMessage = std::optional<base::Json>;

// An always-written list that may be nil, as the controller distinguishes: nullopt is written
// as null (and read from null or a missing key), an empty list as [].
template <class T>
using NullableList = std::optional<std::vector<T>>;

}  // namespace cv::msg
