#include "pkg/security/shared_text.h"

#include <array>
#include <ostream>

namespace cv::security {
namespace {

// The origin, source network mode and connectivity class words of a manifest's policies.
constexpr std::array<std::string_view, 5> kKeptWords = {"manual", "reachable", "private",
                                                        "permanent", "selectable"};

}  // namespace

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  static Rep* const kept = [] {
    auto* reps = new Rep[kKeptWords.size()];
    for (std::size_t i = 0; i < kKeptWords.size(); ++i) {
      reps[i].kept = true;
      reps[i].text = std::string(kKeptWords[i]);
    }
    return reps;
  }();
  for (std::size_t i = 0; i < kKeptWords.size(); ++i) {
    if (text == kKeptWords[i]) {
      rep_ = &kept[i];
      return;
    }
  }
  rep_ = new Rep{.kept = false, .refs{1}, .text = std::string(text)};
}

const std::string& SharedText::Empty() {
  static const std::string* const empty = new std::string();
  return *empty;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.Text(); }

}  // namespace cv::security
