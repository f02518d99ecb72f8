#include "pkg/utils/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace cv::utils {
namespace {

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx in lower-case hexadecimal.
bool IsCanonicalVersion4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(NewUUIDTest, CanonicalVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewUUID();
    EXPECT_TRUE(IsCanonicalVersion4(id)) << id;
    seen.insert(id);
    base::Result<UUID> parsed = ParseUUID(id);
    ASSERT_TRUE(parsed.ok()) << id;
    EXPECT_EQ(UUIDString(*parsed), id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ParseUUIDTest, AcceptsTheFourFormsAndRejectsTheRest) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {canonical, true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"urn:uuid:" + canonical, true},
      {"{" + canonical + "}", true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"00000000-0000-0000-0000-000000000000", true},  // version and variant are not checked
      {"42", false},
      {"", false},
      {canonical.substr(1), false},
      {canonical + "0", false},
      {"6ba7b810-9dad-11d1-80b4_00c04fd430c8", false},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},
      {"{" + canonical, false},
      {"urn:uuid:{" + canonical + "}", false},
      {"URN:UUID:" + canonical, false},
      {"{6ba7b8109dad11d180b400c04fd430c8}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<UUID> parsed = ParseUUID(c.text);
    EXPECT_EQ(parsed.ok(), c.ok);
    if (parsed.ok()) {
      EXPECT_EQ(UUIDString(*parsed).size(), 36u);
    }
  }
  base::Result<UUID> braced = ParseUUID("{" + canonical + "}");
  ASSERT_TRUE(braced.ok());
  EXPECT_EQ(UUIDString(*braced), canonical);
  base::Result<UUID> upper = ParseUUID("6BA7B8109DAD11D180B400C04FD430C8");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(UUIDString(*upper), canonical);
}

}  // namespace
}  // namespace cv::utils
