#include "base/json_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace cv::base {
namespace {

// A value with a conversion of its own that refuses null, as a port range does.
struct Code {
  std::string text;
  friend bool operator==(const Code&, const Code&) = default;
};
void to_json(Json& j, const Code& c) { j = "#" + c.text; }
void from_json(const Json& j, Code& c) {
  if (!j.is_string()) throw std::runtime_error("code must be a text");
  c.text = j.get<std::string>().substr(1);
}

struct Inner {
  std::string name;
  std::uint16_t port = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer : Inner {
  bool on = false;
  std::int8_t small = 0;
  float ratio = 0;
  double amount = 0;
  Time at;
  std::vector<Inner> inners;
  std::map<std::string, std::optional<std::string>> labels;
  std::optional<std::vector<std::string>> tags;
  std::optional<Code> code;
  std::vector<Code> codes;
  Json raw;
  friend bool operator==(const Outer&, const Outer&) = default;
};

template <class V>
void Fields(V& v, RecordOf<Inner> auto& r) {
  v.Field("name", r.name);
  v.OmitEmpty("port", r.port);
}

template <class V>
void Fields(V& v, RecordOf<Outer> auto& r) {
  v.template Embed<Inner>(r);
  v.OmitEmpty("on", r.on);
  v.Field("small", r.small);
  v.OmitEmpty("ratio", r.ratio);
  v.OmitEmpty("amount", r.amount);
  v.OmitEmpty("at", r.at);
  v.Field("inners", r.inners);
  v.OmitEmpty("labels", r.labels);
  v.Optional("tags", r.tags);
  v.Optional("code", r.code);
  v.OmitEmpty("codes", r.codes);
  v.OmitEmpty("raw", r.raw);
}

// Parts shared with their producer, and a field that must be there.
struct Holder {
  std::string id;
  std::shared_ptr<const Inner> inner;
  std::vector<std::shared_ptr<Inner>> list;
};

template <class V>
void Fields(V& v, RecordOf<Holder> auto& r) {
  v.Required("id", r.id);
  v.OmitEmpty("inner", r.inner);
  v.Field("list", r.list);
}

// A table keyed by names.
struct Directory {
  std::map<std::string, Inner> by_name;
};

template <class V>
void Fields(V& v, RecordOf<Directory> auto& r) {
  v.Entries(r.by_name);
}

CV_DEFINE_JSON(Inner)
CV_DEFINE_JSON(Outer)
CV_DEFINE_JSON(Holder)
CV_DEFINE_JSON(Directory)

std::string Encode(const Outer& value) { return Json(value).dump(); }

Result<Outer> DecodeText(std::string_view text) {
  Result<Json> json = Parse(text);
  if (!json.ok()) return json.error();
  return Decode<Outer>(*json);
}

TEST(FieldVisitorTest, WritesTheConventions) {
  Outer full;
  full.name = "a";
  full.port = 80;
  full.on = true;
  full.small = -3;
  full.ratio = 0.1f;
  full.amount = 16384;
  full.at = Time::FromUnix(1136214245, 0);
  full.inners = {{"b", 0}};
  full.labels = {{"z", "x"}, {"a", std::nullopt}};
  full.tags = std::vector<std::string>();
  full.code = Code{"7"};
  full.codes = {Code{"1"}};
  full.raw = Json::array({1});

  struct Case {
    std::string name;
    Outer value;
    std::string want;
  };
  const Case cases[] = {
      {"empty: only always-written fields", Outer(), R"({"name":"","small":0,"inners":[]})"},
      {"every field, embedded ones first, maps in key order, short float, whole double", full,
       R"({"name":"a","port":80,"on":true,"small":-3,"ratio":0.1,"amount":16384,)"
       R"("at":"2006-01-02T15:04:05Z","inners":[{"name":"b"}],"labels":{"a":null,"z":"x"},)"
       R"("tags":[],"code":"#7","codes":["#1"],"raw":[1]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.value), c.want);
    Result<Outer> back = DecodeText(c.want);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, c.value);
  }
}

TEST(FieldVisitorTest, ReadsTheConventions) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // the encoding of what was read, or the error
  };
  const Case cases[] = {
      {"null is an empty record", "null", R"({"name":"","small":0,"inners":[]})"},
      {"unknown keys are ignored", R"({"name":"a","more":{"x":1}})",
       R"({"name":"a","small":0,"inners":[]})"},
      {"null reads as empty, or absent for an optional",
       R"({"name":null,"port":null,"at":null,"inners":null,"labels":null,"tags":null,)"
       R"("code":null})",
       R"({"name":"","small":0,"inners":[]})"},
      {"a null inside a map is kept", R"({"labels":{"k":null}})",
       R"({"name":"","small":0,"inners":[],"labels":{"k":null}})"},
      {"not an object", "[]", "type must be object, but is array"},
      {"wrong type names the path", R"({"inners":[{},{"name":5}]})",
       R"(field "inners[1].name": type must be string, but is number)"},
      {"integer out of range", R"({"small":128})", R"(field "small": number 128 is out of range)"},
      {"fraction in an integer", R"({"port":1.5})",
       R"(field "port": number 1.5 is not an integer)"},
      {"an own conversion sees null", R"({"codes":["#1",null]})",
       R"(field "codes[1]": code must be a text)"},
      {"map of the wrong type", R"({"labels":[]})",
       R"(field "labels": type must be object, but is array)"},
      {"map value of the wrong type", R"({"labels":{"k":1}})",
       R"(field "labels.k": type must be string, but is number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Outer> got = DecodeText(c.input);
    EXPECT_EQ(got.ok() ? Encode(*got) : got.error().Message(), c.want);
  }
}

TEST(FieldVisitorTest, SharedPartsAndRequiredFields) {
  const Holder written{
      "a", std::make_shared<const Inner>(), {std::make_shared<Inner>("b", 1), nullptr}};
  EXPECT_EQ(Json(written).dump(),
            R"({"id":"a","inner":{"name":""},"list":[{"name":"b","port":1},null]})");

  struct Case {
    std::string name;
    std::string input;
    std::string want;  // the encoding of what was read, or the error
  };
  const Case cases[] = {
      {"pointees and nulls read back",
       R"({"id":"a","inner":{"name":"c"},"list":[null,{"name":"d"}]})",
       R"({"id":"a","inner":{"name":"c"},"list":[null,{"name":"d"}]})"},
      {"null is none", R"({"id":"a","inner":null,"list":null})", R"({"id":"a","list":[]})"},
      {"a required field missing", R"({"inner":{}})", R"(field "id": missing)"},
      {"a required field of a null record", "null", R"(field "id": missing)"},
      {"a pointee of the wrong type", R"({"id":"a","inner":{"port":"x"}})",
       R"(field "inner.port": type must be number, but is string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Holder> got = Decode<Holder>(Json::parse(c.input));
    EXPECT_EQ(got.ok() ? Json(*got).dump() : got.error().Message(), c.want);
  }

  // Reading replaces a shared part with a new one: whoever holds the old one sees no change.
  const auto shared = std::make_shared<const Inner>("old", 0);
  Holder holder{"a", shared, {}};
  from_json(Json::parse(R"({"id":"a","inner":{"name":"new"}})"), holder);
  EXPECT_EQ(shared->name, "old");
  EXPECT_EQ(holder.inner->name, "new");
}

TEST(FieldVisitorTest, ARecordCanBeATableOfEntries) {
  EXPECT_EQ(Json(Directory()).dump(), "{}");
  const Directory written{{{"z", {"b", 0}}, {"a", {"c", 1}}}};
  EXPECT_EQ(Json(written).dump(), R"({"a":{"name":"c","port":1},"z":{"name":"b"}})");

  struct Case {
    std::string name;
    std::string input;
    std::string want;  // the encoding of what was read, or the error
  };
  const Case cases[] = {
      {"entries read back", R"({"z":{"name":"b"},"a":{"name":"c","port":1}})",
       R"({"a":{"name":"c","port":1},"z":{"name":"b"}})"},
      {"null has no entries", "null", "{}"},
      {"a null entry is an empty record", R"({"a":null})", R"({"a":{"name":""}})"},
      {"not an object", "[]", "type must be object, but is array"},
      {"an entry of the wrong type names its key", R"({"a":{},"b":1})",
       R"(field "b": type must be object, but is number)"},
      {"a faulty field names the entry", R"({"a":{"port":"x"}})",
       R"(field "a.port": type must be number, but is string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Directory> got = Decode<Directory>(Json::parse(c.input));
    EXPECT_EQ(got.ok() ? Json(*got).dump() : got.error().Message(), c.want);
  }

  // Reading replaces the table: entries the input does not name are gone.
  Directory table = written;
  from_json(Json::parse(R"({"m":{}})"), table);
  EXPECT_EQ(Json(table).dump(), R"({"m":{"name":""}})");
}

TEST(FieldVisitorTest, ListsCanLeaveOutElementsByRule) {
  const Json list = Json::parse(R"([{"name":"a"},{"name":"b","port":"x"},{"name":"c"}])");
  std::vector<Inner> out;
  ReadJsonList(list, out,
               [](const Json&, const JsonFieldError& err) { return err.path() == "port"; });
  EXPECT_EQ(out, (std::vector<Inner>{{"a", 0}, {"c", 0}}));

  try {
    ReadJsonList(list, out, [](const Json&, const JsonFieldError&) { return false; });
    ADD_FAILURE() << "the bad element was accepted";
  } catch (const JsonFieldError& err) {
    EXPECT_EQ(err.path(), "[1].port");
  }
}

}  // namespace
}  // namespace cv::base
