#include "pkg/runtime/runshared/registration_image.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "base/json_fields.h"
#include "pkg/cryptography/registration.h"

namespace cv::runshared {
namespace {

constexpr int kDefaultSize = 256;
constexpr int kMinSize = 128;
constexpr int kMaxSize = 1024;

int ClampSize(int size) {
  if (size <= 0) return kDefaultSize;
  return std::clamp(size, kMinSize, kMaxSize);
}

template <class V>
void Fields(V& v, base::RecordOf<RegistrationImage> auto& r) {
  v.Field("mimeType", r.mime_type);
  v.Field("size", r.size);
  v.Field("data", r.data);
}

}  // namespace

CV_DEFINE_JSON(RegistrationImage)

base::Result<std::optional<RegistrationImage>> NewRegistrationImage(std::string_view link,
                                                                    std::string_view type,
                                                                    int size) {
  size = ClampSize(size);
  if (type.empty()) return std::optional<RegistrationImage>();
  if (type == kQrMimeTypePNG) {
    CV_ASSIGN_OR_RETURN(base::Bytes png, cryptography::GenerateRegistrationQrCodePng(link, size));
    return std::optional<RegistrationImage>(
        RegistrationImage{std::string(type), size, base::Base64Encode(png)});
  }
  if (type == kQrMimeTypeText) {
    CV_ASSIGN_OR_RETURN(std::string text, cryptography::GenerateRegistrationQrCodeText(link));
    const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    return std::optional<RegistrationImage>(
        RegistrationImage{std::string(type), lines, std::move(text)});
  }
  return base::Errorf("unsupported MIME type: {}", type);
}

}  // namespace cv::runshared
