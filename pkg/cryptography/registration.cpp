#include "pkg/cryptography/registration.h"

#include <fmt/format.h>
#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "pkg/utils/basex.h"

namespace cv::cryptography {
namespace {

// The order the link's decoder expects: digits, then upper-case, then lower-case letters.
constexpr std::string_view kBase62Alphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Light modules around the code: the standard's four in images, two in a terminal, which
// frames the code itself.
constexpr int kPngQuietZone = 4;
constexpr int kTextQuietZone = 2;
// Far above any size a caller asks for, and small enough that the pixels fit in memory.
constexpr int kMaxPngSize = 4096;

const utils::BaseXEncoding& Base62() {
  static const utils::BaseXEncoding encoding = utils::MustNewBaseXEncoding(kBase62Alphabet);
  return encoding;
}

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string EscapePathSegment(std::string_view segment) {
  std::string escaped;
  for (char c : segment) {
    if (IsUnreserved(c)) {
      escaped += c;
    } else {
      escaped += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return escaped;
}

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// The modules of a QR code with its quiet zone, dark = true.
class ModuleGrid {
 public:
  ModuleGrid(const QRcode& code, int quiet_zone)
      : width_(code.width), quiet_zone_(quiet_zone), data_(code.data) {}

  int Size() const { return width_ + 2 * quiet_zone_; }
  // Outside the code (quiet zone and beyond) everything is light.
  bool Dark(int x, int y) const {
    x -= quiet_zone_;
    y -= quiet_zone_;
    if (x < 0 || y < 0 || x >= width_ || y >= width_) return false;
    return (data_[y * width_ + x] & 1) != 0;
  }

 private:
  int width_;
  int quiet_zone_;
  const unsigned char* data_;
};

base::Result<std::unique_ptr<QRcode, QRcodeFree>> Encode(std::string_view link, QRecLevel level) {
  errno = 0;
  // 8-bit mode keeps every byte of the link as it is.
  std::unique_ptr<QRcode, QRcodeFree> code(
      QRcode_encodeData(static_cast<int>(link.size()),
                        reinterpret_cast<const unsigned char*>(link.data()), 0, level));
  if (!code) {
    if (errno == ERANGE)
      return base::Errorf("link of {} bytes is too long for a QR code", link.size());
    return base::Errorf("cannot encode QR code: {}", std::strerror(errno != 0 ? errno : EINVAL));
  }
  return code;
}

// An 8-bit grey image of size x size pixels as PNG.
base::Result<base::Bytes> EncodeGrayPng(const std::vector<png_byte>& pixels, int size) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t png_size = 0;
  base::Bytes png;
  // The first call only measures the PNG.
  bool written =
      png_image_write_to_memory(&image, nullptr, &png_size, 0, pixels.data(), size, nullptr) != 0;
  if (written) {
    png.resize(png_size);
    written = png_image_write_to_memory(&image, png.data(), &png_size, 0, pixels.data(), size,
                                        nullptr) != 0;
  }
  if (!written) {
    const std::string message = image.message;
    png_image_free(&image);
    return base::Errorf("cannot write PNG: {}", message);
  }
  png.resize(png_size);
  return png;
}

}  // namespace

std::string GenerateRegistrationUrl(std::string_view serial, const Key& identity_public_key,
                                    std::string_view deep_link_host, bool is_server,
                                    bool is_client) {
  const std::string_view host = deep_link_host.empty() ? kDefaultServiceHost : deep_link_host;
  std::string link = fmt::format("https://{}/l/a/n/{}?k={}", host, EscapePathSegment(serial),
                                 Base62().EncodeToString(identity_public_key.Bytes()));
  if (is_server && !is_client) link += "&r=s";
  if (is_client && !is_server) link += "&r=c";
  return link;
}

base::Result<std::string> GenerateRegistrationQrCodeText(std::string_view link) {
  CV_ASSIGN_OR_RETURN(auto code, Encode(link, QR_ECLEVEL_L));
  const ModuleGrid grid(*code, kTextQuietZone);
  std::string text;
  for (int y = 0; y < grid.Size(); y += 2) {
    for (int x = 0; x < grid.Size(); ++x) {
      const bool top_light = !grid.Dark(x, y);
      const bool bottom_light = !grid.Dark(x, y + 1);
      if (top_light && bottom_light) {
        text += "\u2588";  // full block
      } else if (top_light) {
        text += "\u2580";  // upper half block
      } else if (bottom_light) {
        text += "\u2584";  // lower half block
      } else {
        text += ' ';
      }
    }
    text += '\n';
  }
  return text;
}

base::Result<base::Bytes> GenerateRegistrationQrCodePng(std::string_view link, int size) {
  if (size > kMaxPngSize) {
    return base::Errorf("QR code image of {} pixels is larger than {}", size, kMaxPngSize);
  }
  CV_ASSIGN_OR_RETURN(auto code, Encode(link, QR_ECLEVEL_M));
  const ModuleGrid grid(*code, kPngQuietZone);
  const int scale = size > 0 ? size / grid.Size() : 0;
  if (scale < 1) {
    return base::Errorf("QR code of {} modules does not fit in {} pixels", grid.Size(), size);
  }
  const int margin = (size - grid.Size() * scale) / 2;
  std::vector<png_byte> pixels(static_cast<std::size_t>(size) * size, 0xff);
  for (int y = 0; y < grid.Size() * scale; ++y) {
    for (int x = 0; x < grid.Size() * scale; ++x) {
      if (grid.Dark(x / scale, y / scale)) {
        pixels[static_cast<std::size_t>(y + margin) * size + (x + margin)] = 0;
      }
    }
  }
  return EncodeGrayPng(pixels, size);
}

}  // namespace cv::cryptography
