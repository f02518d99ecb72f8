// The one decoder of request bodies. Routes differ in three choices: whether members the record
// does not know are refused, whether an empty body is allowed, and whether data after the first
// value is refused. Error texts are ours except two that callers match on: "EOF" for a body
// without a value and `unknown field "x"` for a refused member.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace cv::api {

// A member a body may hold; for a member whose value is an object, the members that object may
// hold (empty: its members are not checked).
struct KnownMember {
  std::string_view name;
  std::span<const KnownMember> members = {};
};

struct DecodeOptions {
  // With refuse_unknown, a member not listed here fails `unknown field "x"`.
  std::span<const KnownMember> known = {};
  bool refuse_unknown = false;
  // An empty body reads as JSON null (the record with no members) instead of failing "EOF".
  bool allow_empty = false;
  // A second value after the first fails "request body must contain exactly one JSON value";
  // malformed data after it fails with the syntax error. Otherwise the rest is not read.
  bool refuse_trailing = false;
};

// Reads the first JSON value of body under opts and hands it to use; the data after it is
// examined only when use succeeds.
base::Error DecodeJSONValue(std::string_view body, const DecodeOptions& opts,
                            const std::function<base::Error(const base::Json&)>& use);

// The first value of body into out; out is left alone on failure.
template <class T>
base::Error DecodeJSONBody(std::string_view body, const DecodeOptions& opts, T& out) {
  return DecodeJSONValue(body, opts, [&out](const base::Json& value) -> base::Error {
    CV_ASSIGN_OR_RETURN(out, base::Decode<T>(value));
    return {};
  });
}

// Exactly one value, no unknown members, no empty body.
template <class T>
base::Error DecodeStrictJSON(std::string_view body, std::span<const KnownMember> known, T& out) {
  return DecodeJSONBody(
      body, {.known = known, .refuse_unknown = true, .allow_empty = false, .refuse_trailing = true},
      out);
}

}  // namespace cv::api
