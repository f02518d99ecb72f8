// Query parameters of the API routes: only the first value of a name counts (trimmed), except in
// StrictQueryInteger, which refuses repeats.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pkg/api/http_types.h"

namespace cv::api {

// The raw query as a map of name to its values in order: pairs split at "&", names and values
// percent-decoded with "+" as a blank; a pair with a malformed escape or a ";" is dropped.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view raw);
// The map as query text: names in sorted order, values in order, each escaped so that only
// letters, digits and "-_.~" stay as they are ("+" for a blank).
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& query);

// The first value of name in the request's query as given; none when the query lacks name.
std::optional<std::string> GivenQueryValue(const Request& req, std::string_view name);
// The first value as given; empty when absent.
std::string QueryValue(const Request& req, std::string_view name);
// The first value, trimmed.
std::string FirstQueryValue(const Request& req, std::string_view name);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False"; any other
// text is none.
std::optional<bool> ParseBoolWord(std::string_view text);

// text as a decimal integer (an optional sign, leading zeros accepted, no blanks); def when the
// text is empty or no such integer in range.
std::int64_t ParseIntDefault(std::string_view text, std::int64_t def);
// ParseBoolWord of text; def when the text is empty or no boolean word.
bool ParseBoolDefault(std::string_view text, bool def);

// The parameter name of the request: def when absent; one non-empty value in canonical decimal
// form (no "+", no leading zeros, no "-0") within [min, max]; otherwise "%s must be an integer
// from %d to %d", or "%s must be one integer" for repeats and an empty value.
base::Result<std::int64_t> StrictQueryInteger(const Request& req, std::string_view name,
                                              std::int64_t def, std::int64_t min, std::int64_t max);

}  // namespace cv::api
