// Regular expressions of selectors, in RE2 syntax with the Perl-style extensions. RE2 runs in
// linear time without recursion, so a pattern from a manifest can neither backtrack nor
// overflow the stack. The cache compiles each pattern once for the evaluation that owns it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace re2 {
class RE2;
}

namespace cv::security {

// Whether the pattern compiles.
bool IsValidSelectorRegex(std::string_view pattern);

// Not thread-safe: one cache belongs to one graph construction.
class RegexCache {
 public:
  RegexCache();
  ~RegexCache();
  RegexCache(const RegexCache&) = delete;
  RegexCache& operator=(const RegexCache&) = delete;

  // Whether the pattern occurs anywhere in text; false when the pattern does not compile.
  bool Search(std::string_view pattern, std::string_view text);

 private:
  std::unordered_map<std::string, std::unique_ptr<re2::RE2>> compiled_;  // nullptr: invalid
};

}  // namespace cv::security
