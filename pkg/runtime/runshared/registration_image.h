// The registration link of an unregistered node rendered as a QR code: a PNG or terminal text.
// Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace cv::runshared {

using QrMimeType = std::string;
inline constexpr std::string_view kQrMimeTypePNG = "image/png";
inline constexpr std::string_view kQrMimeTypeText = "text/plain";

// {"mimeType", "size" (pixels of the PNG, lines of the text), "data" (Base64 PNG, or the text)}.
struct RegistrationImage {
  QrMimeType mime_type;
  int size = 0;
  std::string data;

  friend bool operator==(const RegistrationImage&, const RegistrationImage&) = default;
};

void to_json(base::Json& j, const RegistrationImage& v);
void from_json(const base::Json& j, RegistrationImage& v);

// The link rendered as type. The size is clamped to [128, 1024] pixels (0 or less: 256). An
// empty type gives no image; a type other than the two fails "unsupported MIME type: %s".
base::Result<std::optional<RegistrationImage>> NewRegistrationImage(std::string_view link,
                                                                    std::string_view type,
                                                                    int size);

}  // namespace cv::runshared
