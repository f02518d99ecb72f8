#include "cmd/corva/cmd/events.h"

#include <gtest/gtest.h>

namespace cv::corva {
namespace {

TEST(EventsTest, FormatEvent) {
  const struct {
    std::string name;
    std::vector<std::string> data;
    std::string printed;
  } cases[] = {
      {"profile.updated",
       {R"({"b":1,"a":"<x&y>"})"},
       "[profile.updated]\n{\n  \"a\": \"\\u003cx\\u0026y\\u003e\",\n  \"b\": 1\n}\n"},
      {"", {"plain text"}, "[message] plain text\n"},
      {"nodes.updated", {"{\"a\":", "[1]}"}, "[nodes.updated]\n{\n  \"a\": [\n    1\n  ]\n}\n"},
      {"named", {""}, "[named]\n"},
      {"named", {}, "[named]\n"},
      {"x", {"  "}, "[x]\n"},
      {"x", {"{\"a\":"}, "[x] {\"a\":\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatEvent(c.name, c.data), c.printed) << c.printed;
}

TEST(EventsTest, ProfileEventsPathEscapesTheID) {
  EXPECT_EQ(ProfileEventsPath("p1"), "/profiles/p1/events");
  EXPECT_EQ(ProfileEventsPath("a/b c"), "/profiles/a%2Fb%20c/events");
}

}  // namespace
}  // namespace cv::corva
