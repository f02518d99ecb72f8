// The text forms of a query trace: line, summary and String renderings over one table of
// traces, source and node naming, and the process-wide trace ids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/runtime/component/dns/query_trace.h"
#include "pkg/runtime/component/dns/query_trace_text.h"

namespace cv::component::dns {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string NameNet17(const SourceKey& s) { return s.id == "net-17" ? "Office LAN" : ""; }
std::string NameNodeA(const std::string& id) { return id == "node-a" ? "gw" : ""; }

TEST(QueryTraceTextTest, Renderings) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<QueryTrace>()> make;
    TraceSourceNamer source_namer;
    TraceNodeNamer node_namer;
    std::vector<std::string> lines;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {"absent trace", [] { return std::unique_ptr<QueryTrace>(); }, nullptr, nullptr, {}, ""},
      {"no lines", [] { return NewQueryTrace(); }, nullptr, nullptr, {}, ""},
      {"step on a fresh trace",
       [] {
         auto t = NewQueryTrace();
         Step(t.get(), "cache=miss");
         return t;
       },
       nullptr,
       nullptr,
       {"any [unknown]: cache=miss"},
       "[? any]: cache=miss"},
      {"empty impl and no steps",
       [] {
         auto t = NewQueryTrace();
         BeginResolver(t.get(), 4, SourceKey{"node", "node-b"}, "  ");
         return t;
       },
       nullptr,
       nullptr,
       {"node:node-b [unknown]: (no steps)"},
       "[4 node:node-b]: (no steps)"},
      {"two lines with namers",
       [] {
         auto t = NewQueryTrace();
         BeginResolver(t.get(), 3, SourceKey{"net", "net-17"}, " peers ");
         Step(t.get(), "cache=miss");
         Step(t.get(), "10.1.0.2:53@node-a+corp.example.=answered");
         BeginResolver(t.get(), 1, SourceKey{"any", ""}, "local");
         Step(t.get(), "192.168.1.1:53=answered");
         return t;
       },
       NameNet17,
       NameNodeA,
       {"net:Office LAN [peers]: cache=miss \u2192 10.1.0.2:53@gw+corp.example.=answered",
        "any [local]: 192.168.1.1:53=answered"},
       "[3 net:Office LAN]: cache=miss -> 10.1.0.2:53@gw+corp.example.=answered | "
       "[1 any]: 192.168.1.1:53=answered"},
      {"namers that know nothing",
       [] {
         auto t = NewQueryTrace();
         BeginResolver(t.get(), 2, SourceKey{"net", "net-17"}, "peers");
         Step(t.get(), "10.1.0.2:53@relay-7=timeout");
         return t;
       },
       [](const SourceKey&) { return std::string(" "); },
       [](const std::string&) { return std::string(); },
       {"net:net-17 [peers]: 10.1.0.2:53@relay-7=timeout"},
       "[2 net:net-17]: 10.1.0.2:53@relay-7=timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<QueryTrace> trace = c.make();
    EXPECT_EQ(ResolverLinesWithSourceName(trace.get(), c.source_namer, c.node_namer), c.lines);
    EXPECT_EQ(ResolverSummaryByID(trace.get(), c.source_namer, c.node_namer), c.summary);
  }
}

TEST(QueryTraceTextTest, StringIsTheLinesWithoutNames) {
  auto trace = NewQueryTrace();
  BeginResolver(trace.get(), 3, SourceKey{"net", "office"}, "peers");
  Step(trace.get(), "10.1.0.2:53@relay-7=answered");
  BeginResolver(trace.get(), 1, SourceKey{"any", ""}, "local");
  EXPECT_EQ(String(trace.get()),
            "net:office [peers]: 10.1.0.2:53@relay-7=answered\nany [local]: (no steps)");
  EXPECT_THAT(
      ResolverLines(trace.get()),
      ElementsAre("net:office [peers]: 10.1.0.2:53@relay-7=answered", "any [local]: (no steps)"));
  EXPECT_EQ(String(nullptr), "");
}

TEST(QueryTraceTextTest, FormatTraceSource) {
  struct Case {
    std::string type, id;
    TraceSourceNamer namer;
    std::string want;
  };
  const auto office = [](const SourceKey&) { return std::string(" Office LAN "); };
  const auto nothing = [](const SourceKey&) { return std::string(); };
  std::vector<std::pair<std::string, std::string>> asked;
  const TraceSourceNamer recording = [&](const SourceKey& s) {
    asked.emplace_back(s.type, s.id);
    return std::string();
  };
  const std::vector<Case> cases = {
      {"net", "net-17", nullptr, "net:net-17"},
      {" node ", " node-a ", nullptr, "node:node-a"},
      {"any", "", nullptr, "any"},
      {"", "", nullptr, "any"},
      {"net", "net-17", office, "net:Office LAN"},
      {"any", "", office, "Office LAN"},
      {"", "x", office, "Office LAN"},
      {"net", "net-17", nothing, "net:net-17"},
      {" net", "net-17 ", recording, "net:net-17"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTraceSource(c.type, c.id, c.namer), c.want) << c.type << "|" << c.id;
  }
  // The namer sees the source as it was passed.
  EXPECT_THAT(asked, ElementsAre(std::pair<std::string, std::string>(" net", "net-17 ")));
}

TEST(QueryTraceTextTest, RenderTraceStep) {
  const TraceNodeNamer self = [](const std::string& id) { return id; };
  struct Case {
    std::string step;
    TraceNodeNamer namer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"10.1.0.2:53@node-a+corp.example.=answered", NameNodeA,
       "10.1.0.2:53@gw+corp.example.=answered"},
      {"10.1.0.2:53@node-a=answered", NameNodeA, "10.1.0.2:53@gw=answered"},
      {"10.1.0.2:53@ node-a =answered", NameNodeA, "10.1.0.2:53@gw=answered"},
      {"10.1.0.2:53@node-a=answered", self, "10.1.0.2:53@node-a=answered"},
      {"10.1.0.2:53@node-a=answered", [](const std::string&) { return std::string(" "); },
       "10.1.0.2:53@node-a=answered"},
      {"10.1.0.2:53@node-a=answered", nullptr, "10.1.0.2:53@node-a=answered"},
      {"10.1.0.2:53@=answered", [](const std::string&) { return std::string("x"); },
       "10.1.0.2:53@=answered"},
      {"10.1.0.2:53@ =answered", [](const std::string&) { return std::string("x"); },
       "10.1.0.2:53@ =answered"},
      {"10.1.0.2:53@node-a", NameNodeA, "10.1.0.2:53@node-a"},
      {"cache=miss", NameNodeA, "cache=miss"},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderTraceStep(c.step, c.namer), c.want) << c.step;
  EXPECT_THAT(RenderTraceSteps({}, NameNodeA), IsEmpty());
  EXPECT_THAT(RenderTraceSteps({"a@node-a=x", "b"}, NameNodeA), ElementsAre("a@gw=x", "b"));
}

// Every runtime of the process draws from one counter, so traces made on two threads at once
// never share an id and none is 0.
TEST(QueryTraceTextTest, TracesOfTwoRuntimesNeverShareAnID) {
  constexpr int kPerRuntime = 2000;
  std::vector<std::uint64_t> a, b;
  {
    std::jthread first([&] {
      for (int i = 0; i < kPerRuntime; ++i) a.push_back(NewQueryTrace()->id);
    });
    std::jthread second([&] {
      for (int i = 0; i < kPerRuntime; ++i) b.push_back(NewQueryTrace()->id);
    });
  }
  std::set<std::uint64_t> ids(a.begin(), a.end());
  ids.insert(b.begin(), b.end());
  EXPECT_EQ(ids.size(), 2u * kPerRuntime);
  EXPECT_FALSE(ids.contains(0));
  EXPECT_EQ(TraceID(nullptr), 0u);
}

}  // namespace
}  // namespace cv::component::dns
