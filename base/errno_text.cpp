#include "base/errno_text.h"

#include <string.h>

namespace cv::base {
namespace {

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

std::string ErrnoText(int error_number) {
  const char* description = ::strerrordesc_np(error_number);
  return LowerFirst(description != nullptr ? description : "errno " + std::to_string(error_number));
}

std::string SignalText(int signal) {
  const char* description = ::sigdescr_np(signal);
  return LowerFirst(description != nullptr ? description : "unknown signal");
}

Error SystemError(std::string_view op, int error_number) {
  return Errorf("{}: {}", op, ErrnoText(error_number));
}

}  // namespace cv::base
