#include "pkg/diagnostics/email_address.h"

#include <gtest/gtest.h>

#include <string>

namespace cv::diagnostics {
namespace {

TEST(IsPlainEmailAddressTest, Table) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"ann@example.com", true},
      {"ann.lee+support@mail.example.co", true},
      {"!#$%&'*+-/=?^_`{|}~@example.com", true},
      {"\"ann lee\"@example.com", true},
      {"\"a\\\"b\"@example.com", true},
      {"ann@[192.0.2.1]", true},
      {"j\xC3\xB6rg@example.com", true},
      {"", false},
      {"ann", false},
      {"ann@", false},
      {"@example.com", false},
      {"ann@@example.com", false},
      {".ann@example.com", false},
      {"ann.@example.com", false},
      {"an..n@example.com", false},
      {"ann@example..com", false},
      {"ann@example.com.", false},
      {" ann@example.com", false},
      {"ann@example.com ", false},
      {"Ann <ann@example.com>", false},
      {"<ann@example.com>", false},
      {"ann@example.com (Ann)", false},
      {"ann@example.com, bob@example.com", false},
      {"ann@example.com,bob@example.com", false},
      {"\"unterminated@example.com", false},
      {"ann@[192.0.2.1", false},
      {"ann@[a[b]", false},
      {"a\"b@example.com", false},
      {"ann lee@example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainEmailAddress(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace cv::diagnostics
