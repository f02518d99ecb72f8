#include "pkg/security/regex_cache.h"

#include <re2/re2.h>

namespace cv::security {
namespace {

std::unique_ptr<re2::RE2> Compile(std::string_view pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) return nullptr;
  return re;
}

}  // namespace

bool IsValidSelectorRegex(std::string_view pattern) { return Compile(pattern) != nullptr; }

RegexCache::RegexCache() = default;
RegexCache::~RegexCache() = default;

bool RegexCache::Search(std::string_view pattern, std::string_view text) {
  auto it = compiled_.find(std::string(pattern));
  if (it == compiled_.end()) it = compiled_.emplace(std::string(pattern), Compile(pattern)).first;
  return it->second != nullptr && re2::RE2::PartialMatch(text, *it->second);
}

}  // namespace cv::security
