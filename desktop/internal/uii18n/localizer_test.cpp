#include "desktop/internal/uii18n/localizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/internal/uii18n/embedded.h"
#include "desktop/internal/uii18n/language_tag.h"

namespace cv::uii18n {
namespace {

TEST(LanguageTag, WellFormedTagsAndTheirLanguage) {
  struct Case {
    const char* text;
    const char* want;  // null: not well formed
  } cases[] = {
      {"en", "en"},
      {"EN-us", "en"},
      {"de-DE", "de"},
      {"zh-Hant-TW", "zh"},
      {"sr-Latn-RS", "sr"},
      {"es-419", "es"},
      {"zh-yue-HK", "zh"},
      {"de-CH-1901", "de"},
      {"sl-rozaj-biske", "sl"},
      {"en-a-bbb-x-a-ccc", "en"},
      {"x-whatever", "und"},
      {"und", "und"},
      {"", nullptr},
      {"C", nullptr},
      {"POSIX", "posix"},
      {"en--US", nullptr},
      {"en-", nullptr},
      {"e1", nullptr},
      {"en-a", nullptr},
      {"en-x", nullptr},
      {"toolongtag", nullptr},
      {"en-US-a-", nullptr},
      {"en_US", nullptr},
      {"en-US-ab", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::string> got = ParseLanguageTag(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Localizer, NormalisesLocaleNames) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {" de_DE.UTF-8@euro ", "de-DE"},
      {"fr_CA", "fr-CA"},
      {"en-GB", "en-GB"},
      {"sv_SE:de_DE", "sv-SE"},
      {"", ""},
      {"   ", ""},
      {"C.UTF-8", "C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeLocale(c.name), c.want);
  }
}

TEST(Localizer, EnglishForEveryLocaleSinceOnlyEnglishIsCarried) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"de_DE.UTF-8"}, {"C"}, {"", "not a tag!"}, {"fr-FR", "en-US"}, {"en_GB"}};
  for (const auto& locales : cases) {
    EXPECT_EQ(MatchLocale(locales), "en");
  }
  EXPECT_EQ(LoadCatalog("ja-JP").Tag(), "en");
  EXPECT_EQ(LoadCatalog("").Tag(), "en");
}

TEST(Localizer, LooksUpTextsWithFallbacksAndPlaceholders) {
  Localizer l = LoadCatalog("en");
  EXPECT_EQ(l.TF("tray.label.status", {"Up"}), "Status: Up");
  EXPECT_EQ(l.T("tray.label.status"), "Status: {{0}}");
  EXPECT_EQ(l.T("tray.no.such.key"), "tray.no.such.key");
  EXPECT_EQ(l.T("tray.menu"), "tray.menu");  // an object is no text
  EXPECT_EQ(l.T("tray.@hint"), "tray.@hint");
  EXPECT_EQ(l.TF("tray.menu.profile.placeholder", {"4"}), "Corva 4");

  // Sequential replacement; the catalogue first, then the fallback, then the key.
  auto own = std::make_shared<FlatCatalog>(
      FlatCatalog{{"two", "{{0}} and {{1}}"}, {"blank", "   "}, {"only.fallback", ""}});
  auto fallback = std::make_shared<FlatCatalog>(
      FlatCatalog{{"only.fallback", " from English "}, {"blank", " "}});
  Localizer custom("en", own, fallback);
  EXPECT_EQ(custom.TF("two", {"x{{1}}", "y"}), "xy and y");
  EXPECT_EQ(custom.TF("two", {"{{0}}"}), "{{0}} and {{1}}");
  EXPECT_EQ(custom.T("only.fallback"), "from English");
  EXPECT_EQ(custom.T("blank"), "blank");
}

TEST(Localizer, FlattensObjectsOnlyAndSkipsHints) {
  base::Json doc = *base::Parse(R"({
    "a": {"b": "text", "@hint.b": "hint", "__meta": {"c": "no"}, "n": 3, "l": ["x"],
          "d": {"e": "deep", "@skip": {"f": "no"}}},
    "top": "t", "z": null, "__x": "no"})");
  FlatCatalog table;
  FlattenCatalog("", doc, table);
  EXPECT_EQ(table, (FlatCatalog{{"a.b", "text"}, {"a.d.e", "deep"}, {"top", "t"}}));
}

// The English catalogue carries the 69 texts of the tray.
TEST(Localizer, EnglishCatalogueHasTheTrayTexts) {
  ASSERT_EQ(EmbeddedFiles().size(), 1u);
  const EmbeddedFile& file = EmbeddedFiles()[0];
  EXPECT_STREQ(file.path, "locales/en.json");
  base::Result<base::Json> doc =
      base::Parse(std::string_view(reinterpret_cast<const char*>(file.bytes), file.size));
  ASSERT_TRUE(doc.ok());
  FlatCatalog table;
  FlattenCatalog("", *doc, table);
  EXPECT_EQ(table.size(), 69u);
  for (const auto& [key, text] : table) {
    EXPECT_TRUE(key.starts_with("tray.")) << key;
    EXPECT_FALSE(text.empty()) << key;
  }
  Localizer l = LoadCatalog("en");
  EXPECT_EQ(l.T("tray.app_name"), "Corvanet");
  EXPECT_EQ(l.T("tray.menu.quit.tooltip"), "Exit Corvanet Desktop");
  EXPECT_EQ(l.T("tray.error.service_not_running"), "Corvanet service is not running");
  EXPECT_EQ(l.T("tray.recommendation.waiting_for_start"), "Waiting for Corvanet to start...");
  EXPECT_EQ(l.TF("tray.node_tooltip.deselect", {"Status: Up"}), "Status: Up. Click to deselect");
}

}  // namespace
}  // namespace cv::uii18n
