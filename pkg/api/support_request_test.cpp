#include "pkg/api/support_request.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "pkg/runtime/runshared/services/support_service.h"

namespace cv::api {
namespace {

std::string Repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

std::string Body(std::string_view title, std::string_view email = "", std::string_view text = "") {
  return base::Json({{"title", title}, {"customerEmail", email}, {"text", text}}).dump();
}

TEST(SupportRequestTest, Checks) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
    std::string title = {}, email = {};
  };
  const Case cases[] = {
      {"{}", "", "", ""},
      {"", "invalid JSON body"},
      {R"({"title": "a", "extra": 1})", "invalid JSON body"},
      {R"({"title": "a"} {})", "invalid JSON body"},
      {R"({"title": 5})", "invalid JSON body"},
      {Body(Repeat("\xC3\xA9", 200)), "", Repeat("\xC3\xA9", 200), ""},
      {Body(Repeat("\xC3\xA9", 201)), "title must not exceed 200 characters"},
      {Body("  " + Repeat("x", 200) + "  "), "", Repeat("x", 200), ""},
      {Body("broken\ntitle"), "title must not contain line breaks"},
      {Body("broken\rtitle"), "title must not contain line breaks"},
      {Body("ends with a break\n"), "", "ends with a break", ""},
      {Body("t", "ann@example.com"), "", "t", "ann@example.com"},
      {Body("t", "  ann@example.com \t"), "", "t", "ann@example.com"},
      {Body("t", "Ann <ann@example.com>"), "customerEmail must be a valid plain email address"},
      {Body("t", "<ann@example.com>"), "customerEmail must be a valid plain email address"},
      {Body("t", "ann@example.com, bob@example.com"),
       "customerEmail must be a valid plain email address"},
      {Body("t", Repeat("a", 243) + "@example.com"),
       "customerEmail must not exceed 254 characters"},
      {Body("t", "", Repeat("z", 20000)), "", "t", ""},
      {Body("t", "", Repeat("z", 20001)), "text must not exceed 20000 characters"},
      {R"({"text": ")" + Repeat(" ", 131072) + R"("})", "invalid JSON body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    base::Result<SupportFields> fields = DecodeSupportDiagnosticsRequest(c.body);
    if (!c.error.empty()) {
      EXPECT_EQ(fields.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(fields.ok()) << fields.error().Message();
    EXPECT_EQ(fields->title, c.title);
    EXPECT_EQ(fields->customer_email, c.email);
  }
}

// A body right at the limit is read; one byte more is refused.
TEST(SupportRequestTest, BodyLimit) {
  std::string body = R"({"text": ""})";
  body.insert(body.size() - 1, std::string(kSupportBodyLimit - body.size(), ' '));
  ASSERT_EQ(body.size(), kSupportBodyLimit);
  EXPECT_TRUE(DecodeSupportDiagnosticsRequest(body).ok());
  body.insert(body.size() - 1, " ");
  EXPECT_EQ(DecodeSupportDiagnosticsRequest(body).error().Message(), "invalid JSON body");
}

TEST(SupportRequestTest, CountCodePoints) {
  EXPECT_EQ(CountCodePoints(""), 0u);
  EXPECT_EQ(CountCodePoints("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u);
  EXPECT_EQ(CountCodePoints("\xff\xC3"), 2u);      // invalid bytes count one each
  EXPECT_EQ(CountCodePoints("\xE0\x80\x80"), 3u);  // an overlong form is three bytes
  EXPECT_EQ(CountCodePoints("\xED\xA0\x80"), 3u);  // a surrogate is three bytes
}

TEST(SupportRequestTest, ErrorStatuses) {
  struct Case {
    base::Error err;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {runshared::SupportError::New("diagnostics_too_large", false, "too big"), 413,
       "diagnostics_too_large", "too big"},
      {runshared::SupportError::New("support_delivery_timeout", true, ""), 504,
       "support_delivery_timeout", "support_delivery_timeout"},
      {runshared::SupportError::New("support_delivery_unavailable", true, "no active profile"), 503,
       "support_delivery_unavailable", "no active profile"},
      {runshared::SupportError::New("support_delivery_rate_limited", true, "slow down"), 429,
       "support_delivery_rate_limited", "slow down"},
      {runshared::SupportError::New("support_delivery_not_supported", false, "no"), 501,
       "support_delivery_not_supported", "no"},
      {runshared::SupportError::New("support_delivery_failed", true, "broken"), 502,
       "support_delivery_failed", "broken"},
      {runshared::SupportError::New("something_new", true, "odd"), 502, "something_new", "odd"},
      {base::Errorf("wrapped: {}",
                    runshared::SupportError::New("support_delivery_timeout", true, "late")),
       504, "support_delivery_timeout", "late"},
      {base::Error::New("plain"), 502, "support_delivery_failed", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    Response res;
    WriteSupportDiagnosticsError(res, c.err);
    EXPECT_EQ(res.status, c.status);
    const base::Json body = base::Parse(res.body).value();
    EXPECT_EQ(body.value("code", ""), c.code);
    EXPECT_EQ(body.value("message", ""), c.message);
  }
}

}  // namespace
}  // namespace cv::api
