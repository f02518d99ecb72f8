#include "base/canonical_json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

namespace cv::base {
namespace {

using Json = nlohmann::ordered_json;

std::string CanonicalOf(const Json& value) {
  Result<std::string> text = Canonicalize(value);
  EXPECT_TRUE(text.ok()) << text.error().Message();
  return text.ok() ? *text : std::string();
}

// The number table of RFC 8785 Appendix B: IEEE 754 bit patterns and their ECMAScript forms.
TEST(CanonicalizeTest, NumbersOfTheRfcTable) {
  struct Case {
    std::uint64_t bits;
    const char* want;
  } cases[] = {
      {0x0000000000000000, "0"},
      {0x8000000000000000, "0"},  // minus zero
      {0x0000000000000001, "5e-324"},
      {0x8000000000000001, "-5e-324"},
      {0x7fefffffffffffff, "1.7976931348623157e+308"},
      {0xffefffffffffffff, "-1.7976931348623157e+308"},
      {0x4340000000000000, "9007199254740992"},
      {0xc340000000000000, "-9007199254740992"},
      {0x4430000000000000, "295147905179352830000"},
      {0x44b52d02c7e14af5, "9.999999999999997e+22"},
      {0x44b52d02c7e14af6, "1e+23"},
      {0x44b52d02c7e14af7, "1.0000000000000001e+23"},
      {0x444b1ae4d6e2ef4e, "999999999999999700000"},
      {0x444b1ae4d6e2ef4f, "999999999999999900000"},
      {0x444b1ae4d6e2ef50, "1e+21"},
      {0x3eb0c6f7a0b5ed8c, "9.999999999999997e-7"},
      {0x3eb0c6f7a0b5ed8d, "0.000001"},
      {0x41b3de4355555553, "333333333.3333332"},
      {0x41b3de4355555554, "333333333.33333325"},
      {0x41b3de4355555555, "333333333.3333333"},
      {0x41b3de4355555556, "333333333.3333334"},
      {0x41b3de4355555557, "333333333.33333343"},
      {0xbecbf647612f3696, "-0.0000033333333333333333"},
      {0x43143ff3c1cb0959, "1424953923781206.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(CanonicalOf(Json(std::bit_cast<double>(c.bits))), c.want);
  }
}

TEST(CanonicalizeTest, NumberLayoutAndIntegers) {
  struct Case {
    const char* name;
    Json value;
    const char* want;
  } cases[] = {
      {"plain up to 21 digits", 1e20, "100000000000000000000"},
      {"exponent from 22 digits", 1e21, "1e+21"},
      {"fraction", 1.5, "1.5"},
      {"six leading zeros", 1.23e-6, "0.00000123"},
      {"exponent below", 1e-7, "1e-7"},
      {"exponent below with digits", 1.23e-7, "1.23e-7"},
      {"large with digits", 1.5e300, "1.5e+300"},
      {"int64", std::int64_t{-42}, "-42"},
      {"int64 beyond 2^53 rounds", std::int64_t{9007199254740993}, "9007199254740992"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709552000"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854776000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CanonicalOf(c.value), c.want);
  }
}

TEST(CanonicalizeTest, RefusesWhatHasNoCanonicalForm) {
  struct Case {
    const char* name;
    Json value;
  } cases[] = {
      {"NaN", std::numeric_limits<double>::quiet_NaN()},
      {"Infinity", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
      {"NaN in an array", Json::array({1, std::numeric_limits<double>::quiet_NaN()})},
      {"invalid byte", "a\xff"},
      {"invalid byte after a literal run",
       "abc\x80"
       "def"},
      {"overlong NUL", "\xc0\x80"},
      {"encoded surrogate", "\xed\xa0\x80"},
      {"truncated sequence", "\xe2\x82"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
      {"invalid member name", Json::object({{"\xff", 1}})},
      {"binary", Json::binary({1, 2, 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Canonicalize(c.value).ok());
  }
}

TEST(CanonicalizeTest, StringEscapes) {
  struct Case {
    const char* name;
    std::string input;
    const char* want;
  } cases[] = {
      {"short escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
      {"other controls in lower-case hex", std::string("\x00\x01\x1f", 3),
       R"("\u0000\u0001\u001f")"},
      {"solidus and DEL literal", "/\x7f", "\"/\x7f\""},
      {"non-ASCII literal", "\xc2\x80\xc3\xb6\xe2\x80\xa8\xf0\x9f\x98\x80",
       "\"\xc2\x80\xc3\xb6\xe2\x80\xa8\xf0\x9f\x98\x80\""},
      {"empty", "", R"("")"},
      {"literal runs between escapes",
       "ab\"cd\\\x01"
       "e f\xc3\xb6g~\x7fh",
       "\"ab\\\"cd\\\\\\u0001e f\xc3\xb6g~\x7fh\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CanonicalOf(Json(c.input)), c.want);
  }
}

TEST(CanonicalizeTest, StructureWithoutWhiteSpace) {
  Json value =
      Json::parse(R"({"b": [1, {"z": null, "a": true}, [], {}], "a": {"y": false, "x": ""}})");
  EXPECT_EQ(CanonicalOf(value), R"({"a":{"x":"","y":false},"b":[1,{"a":true,"z":null},[],{}]})");
}

// The sorting example of RFC 8785 section 3.2.3: names compare as UTF-16 code units, so the
// emoji (a surrogate pair, 0xd83d...) sorts before U+FB33.
TEST(CanonicalizeTest, SortsMembersByUtf16CodeUnits) {
  const char* input = R"({
    "\u20ac": "Euro Sign",
    "\r": "Carriage Return",
    "\ufb33": "Hebrew Letter Dalet With Dagesh",
    "1": "One",
    "\ud83d\ude00": "Emoji: Grinning Face",
    "\u0080": "Control",
    "\u00f6": "Latin Small Letter O With Diaeresis"
  })";
  Result<std::string> text = CanonicalizeText(input);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text,
            "{\"\\r\":\"Carriage Return\","
            "\"1\":\"One\","
            "\"\xc2\x80\":\"Control\","
            "\"\xc3\xb6\":\"Latin Small Letter O With Diaeresis\","
            "\"\xe2\x82\xac\":\"Euro Sign\","
            "\"\xf0\x9f\x98\x80\":\"Emoji: Grinning Face\","
            "\"\xef\xac\xb3\":\"Hebrew Letter Dalet With Dagesh\"}");
}

// The example object of RFC 8785 section 3.2.2.
TEST(CanonicalizeTextTest, RfcExampleObject) {
  const char* input = R"({
    "numbers": [333333333.33333329, 1E30, 4.50,
                2e-3, 0.000000000000000000000000001],
    "string": "\u20ac$\u000F\u000aA'\u0042\u0022\u005c\\\"\/",
    "literals": [null, true, false]
  })";
  Result<std::string> text = CanonicalizeText(input);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text,
            "{\"literals\":[null,true,false],"
            "\"numbers\":[333333333.3333333,1e+30,4.5,0.002,1e-27],"
            "\"string\":\"\xe2\x82\xac$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\"}");
}

TEST(CanonicalizeTextTest, ParsesNumbersAsDoubles) {
  Result<std::string> text =
      CanonicalizeText("[9007199254740993, -0, -0.0, 18446744073709551616, 1.0, 100e-2]");
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "[9007199254740992,0,0,18446744073709552000,1,1]");
}

TEST(CanonicalizeTextTest, RefusesBadText) {
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"syntax error", "{\"a\":}"},
      {"trailing garbage", "{} x"},
      {"duplicate member", R"({"a": 1, "b": 2, "a": 3})"},
      {"duplicate nested member", R"([{"x": {"a": 1, "a": 1}}])"},
      {"number overflow", "[1e400]"},
      {"lone surrogate escape", R"(["\ud800"])"},
      {"invalid UTF-8", "[\"\xff\"]"},
      {"NaN literal", "[NaN]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CanonicalizeText(c.input).ok());
  }
  Result<std::string> duplicate = CanonicalizeText(R"({"a": 1, "a": 2})");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().Message(), "parsing JSON: duplicate member name \"a\"");
  // The same name in different objects is fine.
  EXPECT_TRUE(CanonicalizeText(R"([{"a": 1}, {"a": 2, "b": {"a": 3}}])").ok());
}

TEST(CanonicalizeTextTest, RefusesDeepNestingInsteadOfOverflowingTheStack) {
  std::string deep = std::string(5000, '[') + std::string(5000, ']');
  Result<std::string> text = CanonicalizeText(deep);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), "JSON nested too deeply");
  std::string fine = std::string(500, '[') + std::string(500, ']');
  EXPECT_EQ(CanonicalizeText(fine).value_or(""), fine);
}

// Random string-only documents against an independent implementation: Python's json module
// with members sorted by their UTF-16 encoding.
TEST(CanonicalizeTest, AgreesWithPythonOnStringDocuments) {
  constexpr const char* kPython = "/usr/bin/python3";
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;

  const char32_t pool[] = {0x00,   0x01,   0x08,   0x09,    0x0a,    0x0c,    0x0d,
                           0x1f,   '"',    '\\',   '/',     'a',     'Z',     '0',
                           ' ',    0x7f,   0x80,   0xe9,    0x2028,  0x20ac,  0xd7ff,
                           0xe000, 0xfb33, 0xffff, 0x10000, 0x1f600, 0x10ffff};
  std::mt19937 random(20240611);
  auto random_text = [&] {
    std::string out;
    int length = std::uniform_int_distribution<int>(0, 6)(random);
    for (int i = 0; i < length; ++i) {
      char32_t c = pool[std::uniform_int_distribution<std::size_t>(0, std::size(pool) - 1)(random)];
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3f));
      } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
      } else {
        out += static_cast<char>(0xf0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
      }
    }
    return out;
  };
  Json document = Json::array();
  for (int i = 0; i < 40; ++i) {
    Json object = Json::object();
    for (int j = 0; j < 12; ++j) object[random_text()] = random_text();
    object[random_text()] = Json::array({random_text(), Json::object({{random_text(), "x"}})});
    document.push_back(std::move(object));
  }

  std::string base = testing::TempDir() + "/canonical_json_" + std::to_string(getpid());
  std::string input_path = base + "_input.json";
  std::string script_path = base + "_oracle.py";
  std::ofstream(input_path, std::ios::binary) << document.dump();
  std::ofstream(script_path) << R"(import json, sys
def canon(v):
    if isinstance(v, dict):
        keys = sorted(v, key=lambda k: k.encode("utf-16-be"))
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + canon(v[k]) for k in keys) + "}"
    if isinstance(v, list):
        return "[" + ",".join(canon(x) for x in v) + "]"
    return json.dumps(v, ensure_ascii=False)
with open(sys.argv[1], encoding="utf-8") as f:
    sys.stdout.buffer.write(canon(json.load(f)).encode("utf-8"))
)";
  std::string command = std::string(kPython) + " " + script_path + " " + input_path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string want;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) want.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0);
  std::remove(input_path.c_str());
  std::remove(script_path.c_str());

  EXPECT_EQ(CanonicalOf(document), want);
  EXPECT_EQ(CanonicalizeText(document.dump()).value_or(""), want);
}

}  // namespace
}  // namespace cv::base
