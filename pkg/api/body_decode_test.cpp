#include "pkg/api/body_decode.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace cv::api {
namespace {

constexpr std::array<KnownMember, 1> kInnerMembers = {{{"b"}}};
constexpr std::array<KnownMember, 2> kOuterMembers = {{{"a"}, {"inner", kInnerMembers}}};

TEST(DecodeJSONValueTest, Options) {
  const DecodeOptions lenient{};
  const DecodeOptions strict{.known = kOuterMembers,
                             .refuse_unknown = true,
                             .allow_empty = false,
                             .refuse_trailing = true};
  const DecodeOptions empty_ok{.known = kOuterMembers, .refuse_unknown = true, .allow_empty = true};
  struct Case {
    std::string body;
    const DecodeOptions* opts;
    std::string error;  // empty: success
    std::string value;  // what use received
  };
  const Case cases[] = {
      {"", &lenient, "EOF", ""},
      {" \n\t", &strict, "EOF", ""},
      {" ", &empty_ok, "", "null"},
      {R"({"a": 1, "z": 2})", &lenient, "", R"({"a":1,"z":2})"},
      {R"({"a": 1, "z": 2})", &strict, "unknown field \"z\"", ""},
      {R"({"inner": {"b": 1, "c": 2}})", &strict, "unknown field \"c\"", ""},
      {R"({"inner": 5})", &strict, "", R"({"inner":5})"},
      {R"({"a": 1} {"a": 2})", &strict, "request body must contain exactly one JSON value",
       R"({"a":1})"},
      {R"({"a": 1} {"a": 2})", &lenient, "", R"({"a":1})"},
      {R"({"a": 1} garbage)", &lenient, "", R"({"a":1})"},
      {"{\"a\": 1}  \n", &strict, "", R"({"a":1})"},
      {"[1, 2] 3", &strict, "request body must contain exactly one JSON value", "[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string got;
    const base::Error err = DecodeJSONValue(c.body, *c.opts, [&](const base::Json& value) {
      got = value.dump();
      return base::Error();
    });
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(got, c.value);
  }
}

// Malformed data fails with the parser's text (ours, not matched on), as does malformed data
// after a first value when the rest is read.
TEST(DecodeJSONValueTest, SyntaxErrors) {
  const DecodeOptions strict{.refuse_trailing = true};
  for (const std::string body : {"{", "{\"a\": }", "{} {", "{} x"}) {
    const base::Error err =
        DecodeJSONValue(body, strict, [](const base::Json&) { return base::Error(); });
    EXPECT_TRUE(err) << body;
    EXPECT_NE(err.Message(), "EOF") << body;
    EXPECT_EQ(err.Message().find("[json.exception"), std::string::npos) << err.Message();
  }
}

// Nesting past base::kMaxNestingDepth fails as malformed data does, in the value and after it
// when the rest is read.
TEST(DecodeJSONValueTest, NestingDepth) {
  const DecodeOptions strict{.refuse_trailing = true};
  const DecodeOptions lenient{};
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto too_deep = [](int column) {
    return "parse error at line 1, column " + std::to_string(column) +
           ": syntax error while parsing value - arrays and objects nested deeper than 128 levels";
  };
  struct Case {
    std::string name;
    std::string body;
    const DecodeOptions* opts;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"at the limit", R"({"a":)" + nested(127) + "}", &strict, ""},
      {"past it", nested(129), &strict, too_deep(129)},
      {"20,000 levels", nested(20000), &lenient, too_deep(129)},
      {"after the value, read", "{} " + nested(20000), &strict, too_deep(132)},
      {"after the value, not read", "{} " + nested(20000), &lenient, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error err =
        DecodeJSONValue(c.body, *c.opts, [](const base::Json&) { return base::Error(); });
    EXPECT_EQ(err.Message(), c.error);
  }
}

// A failure of use ends decoding before the rest is looked at.
TEST(DecodeJSONValueTest, UseFailsFirst) {
  const DecodeOptions strict{.refuse_trailing = true};
  const base::Error err = DecodeJSONValue(
      R"({} {})", strict, [](const base::Json&) { return base::Error::New("wrong type"); });
  EXPECT_EQ(err.Message(), "wrong type");
}

}  // namespace
}  // namespace cv::api
