#include "pkg/profiles/profshared/profile_id.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"

namespace cv::profshared {
namespace {

constexpr std::size_t kIDBytes = 16;
constexpr std::size_t kIDChars = 22;

}  // namespace

base::Error ValidateProfileID(std::string_view id) {
  if (id.size() == kIDChars) {
    base::Result<base::Bytes> bytes = base::Base64URLDecode(id);
    // The last character carries 2 spare bits; only the form with them clear round-trips.
    if (bytes.ok() && bytes->size() == kIDBytes && base::Base64URLEncode(*bytes) == id) return {};
  }
  return base::Errorf("invalid profile id {}", base::Quote(id));
}

}  // namespace cv::profshared
