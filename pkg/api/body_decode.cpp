#include "pkg/api/body_decode.h"

#include <cctype>
#include <exception>
#include <sstream>

namespace cv::api {
namespace {

// Skips blanks; whether the stream ends there.
bool AtEnd(std::istringstream& in) {
  while (in.peek() != std::char_traits<char>::eof() && std::isspace(in.peek()) != 0) in.get();
  return in.peek() == std::char_traits<char>::eof();
}

// The next value of in; "EOF" when only blanks remain.
base::Result<base::Json> ReadValue(std::istringstream& in) {
  if (AtEnd(in)) return base::Error::New("EOF");
  base::Json value;
  try {
    in >> value;
  } catch (const base::Json::exception& e) {
    // nlohmann's texts start with "[json.exception.<kind>.<id>] ".
    std::string_view text = e.what();
    if (const auto pos = text.find("] "); text.starts_with("[json.") && pos != text.npos) {
      text.remove_prefix(pos + 2);
    }
    return base::Error::New(std::string(text));
  }
  return value;
}

base::Error CheckMembers(const base::Json& value, std::span<const KnownMember> known) {
  if (!value.is_object()) return {};
  for (const auto& [key, member] : value.items()) {
    const KnownMember* found = nullptr;
    for (const KnownMember& candidate : known) {
      if (candidate.name == key) found = &candidate;
    }
    if (found == nullptr) return base::Errorf("unknown field \"{}\"", key);
    if (!found->members.empty()) CV_RETURN_IF_ERROR(CheckMembers(member, found->members));
  }
  return {};
}

}  // namespace

base::Error decodeJSONValue(std::string_view body, const DecodeOptions& opts,
                            const std::function<base::Error(const base::Json&)>& use) {
  std::istringstream in{std::string(body)};
  if (opts.allow_empty && AtEnd(in)) return use(base::Json());
  CV_ASSIGN_OR_RETURN(base::Json value, ReadValue(in));
  if (opts.refuse_unknown) CV_RETURN_IF_ERROR(CheckMembers(value, opts.known));
  CV_RETURN_IF_ERROR(use(value));
  if (opts.refuse_trailing && !AtEnd(in)) {
    CV_RETURN_IF_ERROR(ReadValue(in).error());
    return base::Error::New("request body must contain exactly one JSON value");
  }
  return {};
}

}  // namespace cv::api
