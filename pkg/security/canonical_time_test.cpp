#include "pkg/security/canonical_time.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/security/security_testing.h"

namespace cv::security {
namespace {

using testing::TimeOf;

TEST(CanonicalTimeTest, Forms) {
  struct Case {
    const char* input;
    const char* json;
    const char* text;
  } cases[] = {
      {"2024-05-01T12:00:00.1239+02:00", "\"2024-05-01T10:00:00.123Z\"",
       "2024-05-01 12:00:00.1239 +0200 +0200"},
      {"2024-05-01T10:00:00Z", "\"2024-05-01T10:00:00.000Z\"", "2024-05-01 10:00:00 +0000 UTC"},
      {"2023-12-31T23:30:00.5-01:30", "\"2024-01-01T01:00:00.500Z\"",
       "2023-12-31 23:30:00.5 -0130 -0130"},
      {"2024-02-29T00:00:00.999999999Z", "\"2024-02-29T00:00:00.999Z\"",
       "2024-02-29 00:00:00.999999999 +0000 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const CanonicalTime t(TimeOf(c.input));
    EXPECT_EQ(t.MarshalJSON(), c.json);
    EXPECT_EQ(nlohmann::ordered_json(t).dump(), c.json);
    EXPECT_EQ(t.String(), c.text);
  }
}

TEST(CanonicalTimeTest, EqualComparesInstants) {
  const CanonicalTime local(TimeOf("2024-05-01T12:00:00+02:00"));
  const CanonicalTime utc(TimeOf("2024-05-01T10:00:00Z"));
  const CanonicalTime later(TimeOf("2024-05-01T10:00:01Z"));
  EXPECT_TRUE(local.Equal(&utc));
  EXPECT_FALSE(local.Equal(&later));
  EXPECT_FALSE(local.Equal(nullptr));
}

TEST(CanonicalTimeTest, UnmarshalJSON) {
  CanonicalTime t;
  ASSERT_FALSE(t.UnmarshalJSON("\"2024-05-01T12:00:00.1239+02:00\""));
  EXPECT_EQ(t.Time().OffsetSeconds(), 7200);
  EXPECT_EQ(t.MarshalJSON(), "\"2024-05-01T10:00:00.123Z\"");
  EXPECT_TRUE(t.UnmarshalJSON("\""));
  EXPECT_TRUE(t.UnmarshalJSON("\"yesterday\""));
  EXPECT_EQ(t.MarshalJSON(), "\"2024-05-01T10:00:00.123Z\"");  // unchanged by failures
}

}  // namespace
}  // namespace cv::security
