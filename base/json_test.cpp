#include "base/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cv::base {
namespace {

using std::chrono::milliseconds;

TEST(JsonParseTest, KeepsKeyOrder) {
  Result<Json> got = Parse(R"({"zeta":1,"alpha":[true,null],"mid":{"b":1,"a":2}})");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->dump(), R"({"zeta":1,"alpha":[true,null],"mid":{"b":1,"a":2}})");
}

TEST(JsonParseTest, MalformedTextIsAnError) {
  struct Case {
    const char* name;
    const char* input;
  };
  const Case cases[] = {
      {"empty", ""},
      {"blank", "  \n"},
      {"unterminated object", R"({"a":1)"},
      {"trailing comma", "[1,]"},
      {"trailing garbage", R"({"a":1} x)"},
      {"second document", "{} {}"},
      {"single quotes", "{'a':1}"},
      {"comment", "[1] // note"},
      {"bare word", "nan"},
      {"invalid UTF-8 in a string", "\"\xff\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Json> got = Parse(c.input);
    ASSERT_FALSE(got.ok()) << got->dump();
    EXPECT_TRUE(got.error().Message().starts_with("parse error")) << got.error().Message();
  }
}

// The errors give line and column but never the text: state files and request bodies hold keys.
TEST(JsonParseTest, ErrorsNeverQuoteTheInput) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"cut inside a string", R"({"adminKey":"c2VjcmV0a2V5)",
       "parse error at line 1, column 26: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"bad literal on the second line", "{\"a\": 1,\n \"b\": secretword}",
       "parse error at line 2, column 7: syntax error while parsing value - invalid literal"},
      {"bad object key", "{secret: 1}",
       "parse error at line 1, column 2: syntax error while parsing object key - invalid literal"},
      {"unexpected token", R"({"secret" "x"})",
       "parse error at line 1, column 13: syntax error while parsing object separator - "
       "unexpected string literal; expected ':'"},
      {"trailing data", R"({"a":1} secret)",
       "parse error at line 1, column 9: syntax error while parsing value - invalid literal"},
      {"control character", "[\"secret\x01\"]",
       "parse error at line 1, column 9: syntax error while parsing value - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001"},
      {"number overflow", "[1, 9e999]", "parse error at line 1, column 9: number overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Json> got = Parse(c.input);
    ASSERT_FALSE(got.ok()) << got->dump();
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

std::string Nested(int depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// Nesting deeper than kMaxNestingDepth is refused before a value is built, as malformed text is.
TEST(JsonParseTest, NestingDepth) {
  const std::string too_deep =
      "syntax error while parsing value - arrays and objects nested deeper than 128 levels";
  struct Case {
    const char* name;
    std::string input;
    std::string want_error;  // empty: parsed
  };
  const Case cases[] = {
      {"arrays at the limit", Nested(128, "[", "", "]"), ""},
      {"arrays past it", Nested(129, "[", "", "]"),
       "parse error at line 1, column 129: " + too_deep},
      {"objects at the limit", Nested(127, R"({"a":)", "[]", "}"), ""},
      {"objects past it", Nested(128, R"({"a":)", "[]", "}"),
       "parse error at line 1, column 641: " + too_deep},
      {"20,000 levels", Nested(20000, "[", "", "]"),
       "parse error at line 1, column 129: " + too_deep},
      {"unclosed", std::string(20000, '['), "parse error at line 1, column 129: " + too_deep},
      {"on a later line", "{\"a\":\n  " + Nested(128, "[", "", "]") + "}",
       "parse error at line 2, column 130: " + too_deep},
      {"brackets inside strings", Nested(127, "[", R"("[[[{{{\"[[[")", "]"), ""},
      {"siblings do not add up",
       "[" + Nested(127, "[", "", "]") + "," + Nested(127, "[", "", "]") + "]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Json> got = Parse(c.input);
    EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.want_error);
  }
}

TEST(JsonParseTest, ValueAt) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t pos;
    std::string want;  // the value's dump, or the error
    std::size_t want_pos;
  };
  const Case cases[] = {
      {"first of two", R"({"a":1} {"b":2})", 0, R"({"a":1})", 7},
      {"second of two", R"({"a":1} {"b":2})", 7, R"({"b":2})", 15},
      {"a number ends at a blank", "  5 x", 0, "5", 3},
      {"a string ends at its quote", R"("a]" ])", 0, R"("a]")", 4},
      {"the rest is not read", "[1] " + std::string(200, '['), 0, "[1]", 3},
      {"a word with a number in front", "5x", 0,
       "parse error at line 1, column 2: syntax error while parsing value - invalid literal", 0},
      {"too deep", Nested(129, "[", "", "]"), 0,
       "parse error at line 1, column 129: syntax error while parsing value - arrays and objects "
       "nested deeper than 128 levels",
       0},
      {"position in the whole text", "{}\n {x", 2,
       "parse error at line 2, column 3: syntax error while parsing object key - invalid literal",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t pos = c.pos;
    Result<Json> got = ParseValueAt(c.text, pos);
    EXPECT_EQ(got.ok() ? got->dump() : got.error().Message(), c.want);
    EXPECT_EQ(pos, c.want_pos);
  }
}

TEST(JsonTimeTest, RoundTripsAsRFC3339Nano) {
  struct Case {
    const char* name;
    Time input;
    std::string want;
  };
  const Case cases[] = {
      {"zero", Time(), R"("0001-01-01T00:00:00Z")"},
      {"fraction", Time::FromUnix(1136214245, 120'000'000), R"("2006-01-02T15:04:05.12Z")"},
      {"offset", Time::FromUnix(1136214245, 1).InOffset(-7 * 3600),
       R"("2006-01-02T08:04:05.000000001-07:00")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = c.input;
    EXPECT_EQ(j.dump(), c.want);
    Result<Time> back = Decode<Time>(j);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, c.input);
    EXPECT_EQ(back->OffsetSeconds(), c.input.OffsetSeconds());
  }
}

TEST(JsonTimeTest, BadTimesAreErrors) {
  Result<Time> number = Decode<Time>(Json(5));
  ASSERT_FALSE(number.ok());
  EXPECT_EQ(number.error().Message(), "type must be string, but is number");

  Result<Time> text = Decode<Time>(Json("2006-01-02"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(),
            R"(parsing time "2006-01-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")");

  // Inside a container the same error comes back instead of an exception.
  Result<std::vector<Time>> list = Decode<std::vector<Time>>(Json::parse(R"(["x"])"));
  EXPECT_FALSE(list.ok());
}

TEST(JsonDurationTest, IsIntegerNanoseconds) {
  Json j = Duration(milliseconds(1500));
  EXPECT_EQ(j.dump(), "1500000000");
  EXPECT_EQ(Decode<Duration>(Json(-5))->count(), -5);
  EXPECT_EQ(Decode<Duration>(Json(std::numeric_limits<std::int64_t>::min()))->count(),
            std::numeric_limits<std::int64_t>::min());

  struct Case {
    const char* name;
    Json input;
  };
  const Case cases[] = {
      {"fraction", Json(1.5)},
      {"float without fraction", Json(2.0)},
      {"beyond int64", Json(std::uint64_t{1} << 63)},
      {"text", Json("1s")},
      {"null", Json(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Duration> got = Decode<Duration>(c.input);
    ASSERT_FALSE(got.ok()) << got->count();
    EXPECT_EQ(got.error().Message(), "duration must be an integer number of nanoseconds");
  }
}

TEST(JsonBytesTest, RoundTripsAsStandardBase64) {
  const Bytes data = {0x00, 0x01, 0x02, 0xfb, 0xff};
  Json j = BytesToJson(data);
  EXPECT_EQ(j.dump(), R"("AAEC+/8=")");
  EXPECT_EQ(BytesFromJson(j).value(), data);

  Json wrapped = Base64Bytes{data};
  EXPECT_EQ(wrapped, j);
  std::vector<Base64Bytes> list = {{data}, {}};
  Json list_json = list;
  EXPECT_EQ(list_json.dump(), R"(["AAEC+/8=",""])");
  EXPECT_EQ(Decode<std::vector<Base64Bytes>>(list_json).value(), list);

  // An absent byte string may arrive as null.
  EXPECT_TRUE(BytesFromJson(Json(nullptr)).value().empty());
}

TEST(JsonBytesTest, BadBase64IsAnError) {
  struct Case {
    const char* name;
    Json input;
  };
  const Case cases[] = {
      {"URL alphabet", Json("AAEC-_8=")},
      {"missing padding", Json("AAE")},
      {"not base64", Json("!!!!")},
      {"number", Json(12)},
      {"array of numbers", Json::parse("[1,2]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> got = BytesFromJson(c.input);
    EXPECT_FALSE(got.ok());
  }
}

TEST(JsonFieldsTest, SetIfNotEmptyOmitsEmptyValues) {
  Json j = Json::object();
  SetIfNotEmpty(j, "emptyText", std::string());
  SetIfNotEmpty(j, "emptyLiteral", "");
  SetIfNotEmpty(j, "zero", 0);
  SetIfNotEmpty(j, "false", false);
  SetIfNotEmpty(j, "emptyList", std::vector<int>());
  SetIfNotEmpty(j, "emptyMap", std::map<std::string, int>());
  SetIfNotEmpty(j, "absent", std::optional<std::string>());
  SetIfNotEmpty(j, "zeroTime", Time());
  SetIfNotEmpty(j, "zeroDuration", Duration(0));
  SetIfNotEmpty(j, "noBytes", Base64Bytes{});
  SetIfNotEmpty(j, "nullJson", Json());
  SetIfNotEmpty(j, "emptyObject", Json::object());
  EXPECT_EQ(j.dump(), "{}");

  SetIfNotEmpty(j, "text", "x");
  SetIfNotEmpty(j, "count", 5);
  SetIfNotEmpty(j, "flag", true);
  SetIfNotEmpty(j, "list", std::vector<int>{1});
  SetIfNotEmpty(j, "map", std::map<std::string, int>{{"b", 2}, {"a", 1}});
  SetIfNotEmpty(j, "presentEmpty", std::optional<std::string>(""));
  SetIfNotEmpty(j, "time", Time::FromUnix(0, 0));
  SetIfNotEmpty(j, "duration", Duration(1));
  SetIfNotEmpty(j, "bytes", Base64Bytes{{1}});
  EXPECT_EQ(j.dump(),
            R"({"text":"x","count":5,"flag":true,"list":[1],"map":{"a":1,"b":2},)"
            R"("presentEmpty":"","time":"1970-01-01T00:00:00Z","duration":1,"bytes":"AQ=="})");
}

TEST(JsonFieldsTest, GetFieldNamesTheKey) {
  const Json j =
      Json::parse(R"({"name":"wg0","port":51820,"big":300,"neg":-1,"ratio":1.5,"when":"yesterday",)"
                  R"("tags":["a",2],"ok":1})");
  EXPECT_EQ(GetField<std::string>(j, "name").value(), "wg0");
  EXPECT_EQ(GetField<std::uint16_t>(j, "port").value(), 51820);
  EXPECT_EQ(GetField<std::int64_t>(j, "neg").value(), -1);
  EXPECT_EQ(GetField<double>(j, "ratio").value(), 1.5);

  struct Case {
    const char* name;
    Error got;
    std::string want;
  };
  const Case cases[] = {
      {"missing", GetField<std::string>(j, "absent").error(), R"(missing field "absent")"},
      {"wrong type", GetField<std::string>(j, "port").error(),
       R"(field "port": type must be string, but is number)"},
      {"too big for the type", GetField<std::uint8_t>(j, "big").error(),
       R"(field "big": number 300 is out of range)"},
      {"negative for unsigned", GetField<std::uint32_t>(j, "neg").error(),
       R"(field "neg": number -1 is out of range)"},
      {"fraction for an integer", GetField<int>(j, "ratio").error(),
       R"(field "ratio": number 1.5 is not an integer)"},
      {"number for a bool", GetField<bool>(j, "ok").error(),
       R"(field "ok": type must be boolean, but is number)"},
      {"bad time", GetField<Time>(j, "when").error(),
       R"(field "when": parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": )"
       R"(cannot parse "yesterday" as "2006")"},
      {"bad element", GetField<std::vector<std::string>>(j, "tags").error(),
       R"(field "tags": type must be string, but is number)"},
      {"not an object", GetField<int>(Json::parse("[1]"), "x").error(),
       "type must be object, but is array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.Message(), c.want);
  }
}

TEST(JsonFieldsTest, GetOptionalTreatsNullAsAbsent) {
  const Json j = Json::parse(R"({"set":"2006-01-02T15:04:05Z","null":null,"bad":true})");

  Result<std::optional<Time>> set = GetOptional<Time>(j, "set");
  ASSERT_TRUE(set.ok()) << set.error().Message();
  ASSERT_TRUE(set->has_value());
  EXPECT_EQ((*set)->Unix(), 1136214245);

  Result<std::optional<Time>> null = GetOptional<Time>(j, "null");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->has_value());

  Result<std::optional<Time>> absent = GetOptional<Time>(j, "absent");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  Result<std::optional<std::string>> bad = GetOptional<std::string>(j, "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), R"(field "bad": type must be string, but is boolean)");

  EXPECT_FALSE(GetOptional<int>(Json("text"), "x").ok());
}

// A value whose writer refuses some inputs, as a port range refuses a zero start.
struct Refusable {
  int n = 0;
};
void to_json(Json& j, const Refusable& r) {
  if (r.n == 0) throw Json::other_error::create(501, "zero is refused", nullptr);
  j = Json{{"n", r.n}};
}

// A record whose writer refuses its second member after writing the first.
struct RefusablePair {
  Refusable first;
  Refusable second;
};
void to_json(Json& j, const RefusablePair& r) {
  j = Json::object();
  j["first"] = r.first;
  j["second"] = r.second;
}

TEST(JsonDumpTest, WritesTextOrReportsWhyNot) {
  struct Case {
    const char* name;
    std::function<Result<std::string>()> dump;
    std::string want;        // the text, when it can be written
    std::string want_error;  // a part of the error otherwise
  };
  const Case cases[] = {
      {"one line",
       [] {
         return DumpJson(Json{{"b", 1}, {"a", "x"}});
       },
       R"({"b":1,"a":"x"})", ""},
      {"indented",
       [] {
         return DumpJson(Json{{"a", 1}}, 2);
       },
       "{\n  \"a\": 1\n}", ""},
      {"a text that is not UTF-8",
       [] {
         return DumpJson(Json{{"a", "ok\xff"}});
       },
       "", "invalid UTF-8 byte at index 2: 0xFF"},
      {"a record", [] { return DumpJson(Refusable{7}); }, R"({"n":7})", ""},
      {"a record its writer refuses", [] { return DumpJson(Refusable{0}); }, "", "zero is refused"},
      {"a record with a text that is not UTF-8",
       [] {
         return DumpJson(std::map<std::string, std::string>{{"k", "\xc3"}});
       },
       "", "incomplete UTF-8 string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> got = c.dump();
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_NE(got.error().Message().find(c.want_error), std::string::npos) << got.error().Message();
    EXPECT_EQ(got.error().Message().find("[json.exception"), std::string::npos)
        << got.error().Message();
  }
}

TEST(JsonDumpTest, EncodeJsonWritesWhatJsonsConstructorWrites) {
  EXPECT_EQ(EncodeJson(nullptr).value(), Json(nullptr));
  EXPECT_EQ(EncodeJson(Json{{"a", 1}}).value(), (Json{{"a", 1}}));
  EXPECT_EQ(EncodeJson(std::string("text")).value(), Json("text"));
  EXPECT_EQ(EncodeJson(7).value(), Json(7));
  EXPECT_EQ(EncodeJson(std::vector<Refusable>{{1}, {2}}).value(), (Json{{{"n", 1}}, {{"n", 2}}}));
}

TEST(JsonDumpTest, EncodeJsonReportsARefusedValue) {
  const Result<Json> good = EncodeJson(Refusable{3});
  ASSERT_TRUE(good.ok()) << good.error().Message();
  EXPECT_EQ(*good, (Json{{"n", 3}}));
  const Result<Json> refused = EncodeJson(Refusable{0});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "zero is refused");
  // Refused half-way: what was written is freed (the leak checker of the sanitizer build sees it).
  const Result<Json> half = EncodeJson(RefusablePair{{1}, {0}});
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.error().Message(), "zero is refused");
}

}  // namespace
}  // namespace cv::base
