#include "pkg/api/body_decode.h"

namespace cv::api {
namespace {

// Whether only blanks follow pos.
bool AtEnd(std::string_view body, std::size_t pos) {
  return body.find_first_not_of(" \t\n\r\v\f", pos) == std::string_view::npos;
}

// The value at pos, which moves past it; "EOF" when only blanks remain.
base::Result<base::Json> ReadValue(std::string_view body, std::size_t& pos) {
  if (AtEnd(body, pos)) return base::Error::New("EOF");
  return base::ParseValueAt(body, pos);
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

base::Error DecodeJSONValue(std::string_view body, const DecodeOptions& opts,
                            const std::function<base::Error(const base::Json&)>& use) {
  std::size_t pos = 0;
  if (opts.allow_empty && AtEnd(body, pos)) return use(base::Json());
  CV_ASSIGN_OR_RETURN(base::Json value, ReadValue(body, pos));
  if (opts.refuse_unknown) CV_RETURN_IF_ERROR(CheckMembers(value, opts.known));
  CV_RETURN_IF_ERROR(use(value));
  if (opts.refuse_trailing && !AtEnd(body, pos)) {
    CV_RETURN_IF_ERROR(ReadValue(body, pos).error());
    return base::Error::New("request body must contain exactly one JSON value");
  }
  return {};
}

}  // namespace cv::api
