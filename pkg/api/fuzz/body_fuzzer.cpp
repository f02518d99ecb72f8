// libFuzzer target: any byte string is a request body, read by the one body decoder under each
// choice the routes make (lenient, empty allowed, strict with nested known members), and by the
// JSON parser whole. Every value read is within the nesting limit and its text reads back to it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "pkg/api/body_decode.h"

namespace {

using cv::api::DecodeOptions;
using cv::api::KnownMember;

constexpr std::array<KnownMember, 2> kInner = {{{"mode"}, {"profileId"}}};
constexpr std::array<KnownMember, 3> kOuter = {{{"name"}, {"launchPreset", kInner}, {"ids"}}};

int Depth(const cv::base::Json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const cv::base::Json& member : value) deepest = std::max(deepest, Depth(member));
    ++deepest;
  }
  return deepest;
}

void Check(const cv::base::Json& value) {
  if (Depth(value) > cv::base::kMaxNestingDepth) std::abort();
  cv::base::Result<cv::base::Json> again = cv::base::Parse(value.dump());
  if (!again.ok() || *again != value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const DecodeOptions options[] = {
      {},
      {.allow_empty = true},
      {.known = kOuter, .refuse_unknown = true, .allow_empty = false, .refuse_trailing = true},
  };
  for (const DecodeOptions& opts : options) {
    (void)cv::api::DecodeJSONValue(body, opts, [](const cv::base::Json& value) {
      Check(value);
      return cv::base::Error();
    });
  }
  if (cv::base::Result<cv::base::Json> whole = cv::base::Parse(body); whole.ok()) Check(*whole);
  return 0;
}
