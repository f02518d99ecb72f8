#include "pkg/api/streams.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "pkg/api/sse.h"
#include "pkg/profiles/profile_events.h"
#include "pkg/runtime/node_events.h"

namespace cv::api {
namespace {

events::Event ProfileEvent(std::string type, std::string subject, std::string name) {
  profshared::Profile profile;
  profile.id = "p1";
  profile.name = std::move(name);
  profile.subject = subject;
  return {std::move(type),
          std::move(subject),
          {},
          std::make_shared<profiles::ProfilePayload>(std::move(profile))};
}

events::Event InfoEvent(std::string subject) {
  runshared::RuntimeInfo info;
  info.status = "Up";
  return {std::string(profiles::kEventAgentInfoUpdated),
          std::move(subject),
          {},
          std::make_shared<profiles::AgentInfoPayload>(info)};
}

TEST(StreamsTest, ForwardEventsByTypeSubjectAndPayload) {
  // The brief form, with "<" escaped.
  const std::string brief =
      "{\"id\":\"p1\",\"name\":\"a\\u003cb\",\"serial\":\"\",\"isRegistered\":false,"
      "\"isUplinkUp\":false,\"isUp\":false,\"isInUse\":false,\"status\":\"\"}\n\n";
  struct Case {
    std::string name;
    events::Event event;
    std::string caller;
    std::string want;
  };
  std::vector<Case> cases = {
      {"profile event of the caller", ProfileEvent("profile.updated", "61001", "a<b"), "61001",
       "event: profile.updated\ndata: " + brief},
      {"another user's", ProfileEvent("profile.updated", "61002", "a<b"), "61001", ""},
      {"without subject: to everyone", ProfileEvent("profile.deleted", "", "a<b"), "61001",
       "event: profile.deleted\ndata: " + brief},
      {"single-user caller: everything", ProfileEvent("profile.used", "61002", "a<b"), "",
       "event: profile.used\ndata: " + brief},
      {"agent information", InfoEvent("61001"), "61001",
       "event: agent.info.updated\ndata: {\"status\":\"Up\"}\n\n"},
      {"agent information with a profile payload",
       {"agent.info.updated", "", {}, ProfileEvent("x", "", "a").payload},
       "",
       ""},
      {"profile event with an information payload",
       {"profile.updated", "", {}, InfoEvent("").payload},
       "",
       ""},
      {"profile event without payload", {"profile.created", "", {}, nullptr}, "", ""},
      {"other types", {"runtime.status.changed", "", {}, InfoEvent("").payload}, "", ""},
      {"empty type", {"", "", {}, InfoEvent("").payload}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ForwardEvents(c.event, c.caller, out);
    EXPECT_EQ(out, c.want);
  }
}

events::Event NodesEvent(std::string type, std::string subject) {
  runshared::Node node;
  node.serial = "s<1";
  runshared::Nodes nodes = {node};
  return {std::move(type),
          std::move(subject),
          {},
          std::make_shared<runtime::NodesPayload>(std::move(nodes))};
}

TEST(StreamsTest, ForwardNodeEventsByTypeSubjectAndPayload) {
  const std::string list = NodesEvent("nodes.added", "").payload->ToJson().dump();
  ASSERT_NE(list.find("s<1"), std::string::npos);
  std::string escaped = list;
  escaped.replace(escaped.find('<'), 1, "\\u003c");
  struct Case {
    std::string name;
    events::Event event;
    std::string caller;
    std::string want;
  };
  std::vector<Case> cases = {
      {"added", NodesEvent("nodes.added", "61001"), "61001",
       "event: nodes.added\ndata: " + escaped + "\n\n"},
      {"updated, without subject", NodesEvent("nodes.updated", ""), "61001",
       "event: nodes.updated\ndata: " + escaped + "\n\n"},
      {"removed, single-user caller", NodesEvent("nodes.removed", "61002"), "",
       "event: nodes.removed\ndata: " + escaped + "\n\n"},
      {"another user's", NodesEvent("nodes.added", "61002"), "61001", ""},
      {"a profile event on the node stream", ProfileEvent("profile.updated", "", "a"), "", ""},
      {"a node type with another payload", {"nodes.added", "", {}, InfoEvent("").payload}, "", ""},
      {"other node-like types", NodesEvent("nodes.changed", ""), "", ""},
      {"empty type", NodesEvent("", ""), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ForwardNodeEvents(c.event, c.caller, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(StreamsTest, LogLevelValues) {
  struct Case {
    std::vector<std::string> values;
    std::string error;  // empty: parses
    std::optional<logging::Level> default_level;
    std::map<std::string, logging::Level> levels;
  };
  const std::vector<Case> cases = {
      {{}, "", std::nullopt, {}},
      {{"debug", " DNS = trace "}, "", logging::kDebugLevel, {{"DNS", logging::kTraceLevel}}},
      {{"info", "WARN", "DNS=debug", "DNS=Error"},
       "",
       logging::kWarnLevel,
       {{"DNS", logging::kErrorLevel}}},
      {{""}, "invalid log level \"\"", std::nullopt, {}},
      {{" "}, "invalid log level \" \"", std::nullopt, {}},
      {{"Default"}, "invalid log level \"Default\"", std::nullopt, {}},
      {{"loud"}, "invalid log level \"loud\"", std::nullopt, {}},
      {{"DNS=default"},
       "invalid level override \"DNS=default\": default is not supported for stream-only levels",
       std::nullopt,
       {}},
      {{"=debug"}, "invalid level override \"=debug\": logger name is required", std::nullopt, {}},
      {{"DNS= "}, "invalid level override \"DNS= \": log level is required", std::nullopt, {}},
      {{"DNS=loud"}, "invalid log level \"loud\"", std::nullopt, {}},
      {{"debug", "a\tb=x"}, "invalid log level \"x\"", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    base::Result<LogStreamSubscribeOptions> options = ParseLogStreamSubscribeOptions(c.values);
    if (!c.error.empty()) {
      ASSERT_FALSE(options.ok());
      EXPECT_EQ(options.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(options.ok()) << options.error().Message();
    EXPECT_EQ(options->default_level, c.default_level);
    EXPECT_EQ(options->levels, c.levels);
  }
}

TEST(StreamsTest, Administrators) {
  EXPECT_TRUE(IsAdministrator("0"));
  for (const char* subject : {"", "61001", "x0", "0x", "-1"}) {
    SCOPED_TRACE(subject);
    EXPECT_FALSE(IsAdministrator(subject));
  }
}

// The queue stream: first units, then the items, until the queue is closed and drained; the
// watcher hears of each item and is removed at Stop, which ends the subscription.
TEST(StreamsTest, QueueStreamDrainsUntilClosed) {
  auto queue = base::MakeChan<int>(4);
  int ended = 0;
  QueueStream<int> stream(
      queue, "first;", [](const int& item, std::string& out) { out += std::to_string(item) + ";"; },
      [&ended] { ++ended; });
  int notices = 0;
  auto wake = std::make_shared<base::FunctionWatcher>([&notices] { ++notices; });
  stream.Watch(wake);
  std::string out;
  EXPECT_TRUE(stream.Next(out));
  EXPECT_EQ(out, "first;");
  ASSERT_TRUE(queue->TrySend(1));
  ASSERT_TRUE(queue->TrySend(2));
  EXPECT_EQ(notices, 2);
  out.clear();
  EXPECT_TRUE(stream.Next(out));
  EXPECT_EQ(out, "1;2;");
  ASSERT_TRUE(queue->TrySend(3));
  queue->Close();
  out.clear();
  EXPECT_FALSE(stream.Next(out)) << "closed";
  EXPECT_EQ(out, "3;") << "items queued before the close still come";
  out.clear();
  stream.KeepAlive(out);
  EXPECT_EQ(out, ": keep-alive\n\n");
  stream.Stop(0);
  EXPECT_EQ(ended, 1);
  const int before = notices;
  queue->Close();
  EXPECT_EQ(notices, before) << "no notice after Stop";
}

}  // namespace
}  // namespace cv::api
