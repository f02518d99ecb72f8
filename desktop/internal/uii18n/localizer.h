// Localizer: the tray's texts by key, from catalogues compiled into the program (one JSON file per
// supported language under "locales/", English only), with English and then the key itself as
// fallbacks and numbered placeholders "{{0}}", "{{1}}", ... filled in order. Catalogues load once
// per process; a Localizer never changes and may be used from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

namespace cv::uii18n {

using FlatCatalog = std::map<std::string, std::string, std::less<>>;

class Localizer {
 public:
  Localizer(std::string tag, std::shared_ptr<const FlatCatalog> catalog,
            std::shared_ptr<const FlatCatalog> fallback);

  std::string T(std::string_view key) const;
  // Each placeholder "{{i}}" of the text so far is replaced by args[i], i from 0 upwards.
  std::string TF(std::string_view key, const std::vector<std::string>& args) const;
  const std::string& Tag() const { return tag_; }

 private:
  std::string tag_;
  std::shared_ptr<const FlatCatalog> catalog_;
  std::shared_ptr<const FlatCatalog> fallback_;
};

// The localizer for a language tag. A catalogue that cannot be loaded is a defective build: the
// first call throws std::logic_error with the loading error, and so does every later one.
Localizer LoadCatalog(std::string_view tag);

// The best supported language (its base code) for locale names, most preferred first; English
// when none is a valid language tag.
std::string MatchLocale(const std::vector<std::string>& locales);

// A POSIX or Windows locale name reduced to language and region joined by "-" ("de_DE.UTF-8@euro"
// gives "de-DE").
std::string NormalizeLocale(std::string_view name);

// Adds the texts under value to table: object members joined by "." below prefix, members whose
// key begins with "@" or "__" skipped, values that are neither text nor object ignored.
void FlattenCatalog(const std::string& prefix, const base::Json& value, FlatCatalog& table);

}  // namespace cv::uii18n
