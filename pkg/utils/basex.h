// BaseXEncoding: big-number encoding of bytes in an arbitrary alphabet, as Base58 does it with
// its own alphabet; each leading zero byte becomes one first symbol. Encoding only. Immutable
// after construction, so one encoding may be shared between threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cv::utils {

class BaseXEncoding {
 public:
  std::string EncodeToString(std::span<const std::uint8_t> data) const;

 private:
  friend base::Result<BaseXEncoding> NewBaseXEncoding(std::string_view alphabet);
  explicit BaseXEncoding(std::string_view alphabet) : alphabet_(alphabet) {}

  std::string alphabet_;
};

// Fails for fewer than 2 symbols or a repeated one.
base::Result<BaseXEncoding> NewBaseXEncoding(std::string_view alphabet);
// For alphabets fixed in the program: throws std::logic_error where NewBaseXEncoding fails.
BaseXEncoding MustNewBaseXEncoding(std::string_view alphabet);

}  // namespace cv::utils
