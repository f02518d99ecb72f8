#include "pkg/utils/basex.h"

#include <array>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace cv::utils {

base::Result<BaseXEncoding> NewBaseXEncoding(std::string_view alphabet) {
  if (alphabet.size() < 2) {
    return base::Error::New("base-x alphabet must contain at least 2 characters");
  }
  std::array<bool, 256> seen{};
  for (const char symbol : alphabet) {
    const auto byte = static_cast<std::uint8_t>(symbol);
    if (seen[byte]) {
      return base::Errorf("base-x alphabet contains duplicate character {}", base::QuoteByte(byte));
    }
    seen[byte] = true;
  }
  return BaseXEncoding(alphabet);
}

BaseXEncoding MustNewBaseXEncoding(std::string_view alphabet) {
  base::Result<BaseXEncoding> encoding = NewBaseXEncoding(alphabet);
  if (!encoding.ok()) throw std::logic_error(encoding.error().Message());
  return std::move(encoding).value();
}

std::string BaseXEncoding::EncodeToString(std::span<const std::uint8_t> data) const {
  const std::uint32_t base = alphabet_.size();
  std::size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) ++zeros;

  // Base-`base` digits of the remaining bytes as one big-endian number, least significant first.
  std::vector<std::uint32_t> digits;
  for (std::size_t i = zeros; i < data.size(); ++i) {
    std::uint32_t carry = data[i];
    for (std::uint32_t& digit : digits) {
      carry += digit * 256;
      digit = carry % base;
      carry /= base;
    }
    while (carry > 0) {
      digits.push_back(carry % base);
      carry /= base;
    }
  }

  std::string text(zeros, alphabet_[0]);
  text.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text.push_back(alphabet_[*it]);
  return text;
}

}  // namespace cv::utils
