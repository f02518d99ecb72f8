// Simple case folding for EqualFold, from the Unicode case folding table (status C and S).
#include <algorithm>
#include <iterator>
#include <string_view>

#include "base/strings.h"
#include "base/utf8.h"

namespace cv::base {
namespace {

struct FoldPair {
  char32_t code;
  char32_t folded;
};

constexpr FoldPair kFolding[] = {
#include "base/case_folding_table.inc"
};

char32_t SimpleFold(char32_t r) {
  const auto it =
      std::lower_bound(std::begin(kFolding), std::end(kFolding), r,
                       [](const FoldPair& pair, char32_t value) { return pair.code < value; });
  return it != std::end(kFolding) && it->code == r ? it->folded : r;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const Decoded x = DecodeRune(a);
    const Decoded y = DecodeRune(b);
    a.remove_prefix(x.width);
    b.remove_prefix(y.width);
    if (x.rune != y.rune && SimpleFold(x.rune) != SimpleFold(y.rune)) return false;
  }
  return a.empty() && b.empty();
}

}  // namespace cv::base
