#include "pkg/runtime/runshared/registration_image.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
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

}  // namespace

void to_json(base::Json& j, const RegistrationImage& v) {
  j = base::Json::object();
  j["mimeType"] = v.mime_type;
  j["size"] = v.size;
  j["data"] = v.data;
}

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
