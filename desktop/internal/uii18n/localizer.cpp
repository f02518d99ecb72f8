#include "desktop/internal/uii18n/localizer.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "desktop/internal/uii18n/embedded.h"
#include "desktop/internal/uii18n/language_tag.h"

namespace cv::uii18n {
namespace {

constexpr std::string_view kEnglish = "en";
// The supported languages, most preferred first: what the matcher may choose.
const std::vector<std::string> kSupported = {std::string(kEnglish)};

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

struct Catalogs {
  std::map<std::string, std::shared_ptr<const FlatCatalog>, std::less<>> by_code;
  std::string error;
};

std::string BaseLocale(std::string_view code) {
  std::optional<std::string> base = ParseLanguageTag(code);
  if (!base || *base == "und") return std::string(kEnglish);
  return *base;
}

Catalogs LoadCatalogs() {
  Catalogs out;
  for (const std::string& language : kSupported) {
    const std::string code = BaseLocale(language);
    const std::string path = "locales/" + code + ".json";
    auto files = EmbeddedFiles();
    auto file = std::find_if(files.begin(), files.end(),
                             [&](const EmbeddedFile& f) { return path == f.path; });
    if (file == files.end()) {
      out.error = fmt::format("read {}: file does not exist", path);
      return out;
    }
    std::string_view text(reinterpret_cast<const char*>(file->bytes), file->size);
    base::Result<base::Json> doc = base::Parse(text);
    if (!doc.ok() || !doc->is_object()) {
      out.error = fmt::format("decode {}: {}", path,
                              doc.ok() ? std::string("not a JSON object") : doc.error().Message());
      return out;
    }
    auto table = std::make_shared<FlatCatalog>();
    FlattenCatalog("", *doc, *table);
    out.by_code[code] = std::move(table);
  }
  return out;
}

const Catalogs& LoadedCatalogs() {
  static const Catalogs catalogs = LoadCatalogs();
  if (!catalogs.error.empty()) throw std::logic_error("load tray catalogues: " + catalogs.error);
  return catalogs;
}

std::string_view Entry(const std::shared_ptr<const FlatCatalog>& table, std::string_view key) {
  if (!table) return {};
  auto it = table->find(key);
  return it == table->end() ? std::string_view() : base::TrimSpace(it->second);
}

}  // namespace

Localizer::Localizer(std::string tag, std::shared_ptr<const FlatCatalog> catalog,
                     std::shared_ptr<const FlatCatalog> fallback)
    : tag_(std::move(tag)), catalog_(std::move(catalog)), fallback_(std::move(fallback)) {}

std::string Localizer::T(std::string_view key) const { return TF(key, {}); }

std::string Localizer::TF(std::string_view key, const std::vector<std::string>& args) const {
  std::string_view text = Entry(catalog_, key);
  if (text.empty()) text = Entry(fallback_, key);
  std::string out(text.empty() ? key : text);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string placeholder = fmt::format("{{{{{}}}}}", i);
    for (std::size_t at = out.find(placeholder); at != std::string::npos;
         at = out.find(placeholder, at + args[i].size())) {
      out.replace(at, placeholder.size(), args[i]);
    }
  }
  return out;
}

Localizer LoadCatalog(std::string_view tag) {
  const Catalogs& catalogs = LoadedCatalogs();
  std::string chosen = MatchLocale({std::string(tag)});
  std::shared_ptr<const FlatCatalog> english = catalogs.by_code.find(kEnglish)->second;
  std::shared_ptr<const FlatCatalog> catalog = english;
  if (auto it = catalogs.by_code.find(BaseLocale(chosen));
      it != catalogs.by_code.end() && !it->second->empty()) {
    catalog = it->second;
  }
  return Localizer(std::move(chosen), std::move(catalog), std::move(english));
}

std::string MatchLocale(const std::vector<std::string>& locales) {
  std::vector<std::string> bases;
  for (const std::string& name : locales) {
    const std::string normal = NormalizeLocale(name);
    if (normal.empty()) continue;
    if (std::optional<std::string> base = ParseLanguageTag(normal)) bases.push_back(*base);
  }
  if (bases.empty()) return std::string(kEnglish);
  // The first preferred language that is supported; else the first supported one.
  for (const std::string& base : bases) {
    for (const std::string& supported : kSupported) {
      if (BaseLocale(supported) == base) return BaseLocale(supported);
    }
  }
  return BaseLocale(kSupported.front());
}

std::string NormalizeLocale(std::string_view name) {
  std::string_view s = base::TrimSpace(name);
  for (char cut : {':', '.', '@'}) s = s.substr(0, s.find(cut));
  std::string out(s);
  std::replace(out.begin(), out.end(), '_', '-');
  return Trim(out);
}

void FlattenCatalog(const std::string& prefix, const base::Json& value, FlatCatalog& table) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (key.starts_with("@") || key.starts_with("__")) continue;
      FlattenCatalog(prefix.empty() ? key : prefix + "." + key, member, table);
    }
  } else if (value.is_string()) {
    table[prefix] = value.get<std::string>();
  }
}

}  // namespace cv::uii18n
