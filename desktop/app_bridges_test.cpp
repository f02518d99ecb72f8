#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "desktop/app.h"
#include "desktop/internal/agent/agent_stub_testing.h"
#include "tests/testsupport/shell.h"
#include "tests/testsupport/threads.h"

namespace cv::desktop {
namespace {

using agent::testing::AgentStub;

// The page's side of an App: every emitted event and log line, in order.
class PageRecord {
 public:
  WindowHooks Hooks() {
    return {[this](const std::string& name, const base::Json& payload) {
              Add(name + " " + payload.dump());
            },
            [](const std::string&) {}, [this](const std::string& line) { Add("ERR " + line); }};
  }
  // Waits (a watchdog, not a timing) until count entries equal last; the entries so far.
  std::vector<std::string> Until(const std::string& last, long count = 1) {
    std::unique_lock lock(mu_);
    const bool seen = cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::count(entries_.begin(), entries_.end(), last) >= count;
    });
    EXPECT_TRUE(seen) << "never got " << count << " of: " << last;
    return entries_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

base::Json SignInRules() {
  return {{"/api/v1/auth/bootstrap/start", AgentStub::Success({{"bootCode", "c"}})},
          {"/api/v1/auth/bootstrap/token",
           AgentStub::Success({{"accessToken", "a"}, {"expiresIn", 900}, {"refreshToken", "r"}})}};
}

// HOME and XDG_CONFIG_HOME point into the stub's folder.
class AppMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    app_.reset();
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  App& Connected(const AgentStub& stub) {
    ::setenv("HOME", stub.Home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (stub.Home() + "/config").c_str(), 1);
    auto connector = std::make_shared<agent::Connector>(stub.ConfigDir());
    base::Error err = connector->Connect(base::Background(), {stub.URL("https")});
    EXPECT_FALSE(err) << err.Message();
    app_ = std::make_unique<App>(connector, nullptr, page_.Hooks());
    return *app_;
  }

  PageRecord page_;
  std::unique_ptr<App> app_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AppMethodsTest, BridgesPassStreamEventsToThePage) {
  struct Case {
    const char* name;
    std::string method;
    base::Json args;
    std::string path;  // of the stream
    base::Json rule;
    std::vector<std::string> want;  // up to the end of the stream's events
    std::string status_event;
  } cases[] = {
      {"profiles: objects only, comments skipped",
       "StartProfilesEvents",
       {" tok "},
       "/api/v1/events",
       {{"sse",
         {"event: profile.created\ndata: {\"id\":\"p1\"}\n\n", ": connected\n\n",
          "event: agent.info.updated\ndata: [1]\n\n", "event: x\ndata: not json\n\n",
          "event: profile.updated\ndata: {\"id\":\"p2\"}\n\n"}}},
       {R"(profile.bridge.status {"status":"starting"})",
        R"(profile.bridge.status {"status":"connected"})", R"(profile.created {"id":"p1"})",
        "ERR profiles events bridge: parse error: payload is not a JSON object",
        "ERR profiles events bridge: parse error: ", R"(profile.updated {"id":"p2"})"},
       "profile.bridge.status"},
      {"nodes: lists pass",
       "StartNodesEvents",
       {"tok", "p1"},
       "/api/v1/profiles/p1/events",
       {{"sse", {"event: nodes.updated\ndata: [{\"serial\":\"n1\"}]\n\n"}}},
       {R"(nodes.bridge.status {"status":"starting"})",
        R"(nodes.bridge.status {"status":"connected"})", R"(nodes.updated [{"serial":"n1"}])"},
       "nodes.bridge.status"},
      {"refused stream",
       "StartProfilesEvents",
       {"tok"},
       "/api/v1/events",
       AgentStub::Failure(403, "invalid_origin", "origin not allowed"),
       {R"(profile.bridge.status {"status":"starting"})",
        "ERR profiles events bridge: bad status: 403 Forbidden",
        R"(profile.bridge.status {"status":"bad_status","code":403})",
        R"(profile.bridge.status {"status":"disconnected"})"},
       "profile.bridge.status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_.reset();
    page_.Clear();
    AgentStub stub(true);
    base::Json rules = SignInRules();
    rules[c.path] = c.rule;
    stub.SetRules(rules);
    App& app = Connected(stub);
    ASSERT_TRUE(app.Call("Initialize", {"corvanet://corvanet"}).ok());
    ASSERT_TRUE(app.Call(c.method, c.args).ok());
    std::vector<std::string> got = page_.Until(c.want.back());
    // Parse errors carry the parser's text: compare their prefix.
    ASSERT_GE(got.size(), c.want.size());
    got.resize(c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (c.want[i].ends_with(": ")) got[i] = got[i].substr(0, c.want[i].size());
    }
    EXPECT_EQ(got, c.want);
    const std::vector<base::Json> opened = [&] {
      std::vector<base::Json> out;
      for (const base::Json& r : stub.Record()) {
        if (r["path"] == c.path) out.push_back(r);
      }
      return out;
    }();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["headers"]["X-CVA-Token"], "tok");
    EXPECT_EQ(opened[0]["headers"]["Origin"], "corvanet://corvanet");
    EXPECT_EQ(opened[0]["headers"]["Accept-Encoding"], "identity");
  }
}

TEST_F(AppMethodsTest, StoppingABridgeEndsItsStreamAndARestartReplacesIt) {
  AgentStub stub(true);
  stub.SetRules({{"/api/v1/events", {{"sse", {"event: a\ndata: {\"n\":1}\n\n"}}}}});
  App& app = Connected(stub);
  app.StartProfilesEvents("t1");
  page_.Until(R"(a {"n":1})");
  app.StartProfilesEvents("t2");  // the first stream ends, the second one opens
  page_.Until(R"(a {"n":1})", 2);
  page_.Until(R"(profile.bridge.status {"status":"disconnected"})");
  app.StopProfilesEvents();
  const std::vector<std::string> got =
      page_.Until(R"(profile.bridge.status {"status":"disconnected"})", 2);
  EXPECT_EQ(std::count(got.begin(), got.end(), R"(profile.bridge.status {"status":"stopped"})"), 1);
  // Blank tokens and profile ids start nothing.
  app.StartProfilesEvents("  ");
  app.StartNodesEvents("t", " ");
  app.Shutdown();
  int streams = 0;
  for (const base::Json& r : stub.Record()) {
    streams += r["path"].get<std::string>().ends_with("/events") ? 1 : 0;
  }
  EXPECT_EQ(streams, 2);
}

// The process's address space in KiB: a thread that has returned but was never joined is gone
// from the thread count and keeps its stack here.
long VirtualKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  ADD_FAILURE() << "no VmSize in /proc/self/status";
  return 0;
}

TEST_F(AppMethodsTest, RestartedBridgesKeepNoThreads) {
  AgentStub stub(true);
  stub.SetRules({{"/api/v1/events", {{"sse", {"event: a\ndata: {\"n\":1}\n\n"}}}}});
  App& app = Connected(stub);
  app.StartProfilesEvents("t");  // the first bridge's one-time costs (connect, TLS) before counting
  app.StopProfilesEvents();
  page_.Until(R"(profile.bridge.status {"status":"disconnected"})");
  const int threads = testsupport::ThreadCount();
  const long kib = VirtualKiB();
  // As the page does on each navigation; each bridge ends before the next click.
  for (int i = 0; i < 1000; ++i) {
    app.StartProfilesEvents("t");
    app.StopProfilesEvents();
    page_.Until(R"(profile.bridge.status {"status":"disconnected"})", i + 2);
  }
  EXPECT_LE(testsupport::ThreadCount(), threads + 2);
  // An unjoined thread's stack each would be about 8 GiB. The bound leaves room for glibc's
  // malloc arenas (64 MiB of address space each), which busy threads on a loaded machine add.
  EXPECT_LT(VirtualKiB() - kib, 2 * 1024 * 1024);
}

TEST_F(AppMethodsTest, PageMethods) {
  AgentStub stub(true);
  base::Json rules = SignInRules();
  rules["/api/v1/auth/refresh"] =
      base::Json::array({AgentStub::Success({{"accessToken", "a2"}, {"expiresIn", 5}}),
                         AgentStub::Success({{"accessToken", ""}, {"expiresIn", 0}})});
  stub.SetRules(rules);
  App& app = Connected(stub);
  const std::filesystem::path entry =
      stub.Home() + "/config/autostart/com.corvanet.desktop.desktop";
  struct Case {
    std::string method;
    base::Json args;
    std::string want;  // the result's JSON text, or "error: " and its text
    bool entry_present;
  } cases[] = {
      {"Initialize",
       {"corvanet://corvanet"},
       R"({"apiBaseUrl":")" + stub.URL("https") +
           R"(/api/v1","origin":"corvanet://corvanet","accessToken":"a","refreshToken":"r","expiresIn":900})",
       false},
      {"RefreshTokens", {"r"}, R"({"accessToken":"a2","expiresIn":5})", false},
      {"RefreshTokens", {"r"}, "{}", false},
      {"SupportsLaunchAtStart", base::Json::array(), "true", false},
      {"LaunchAtStartEnabled", base::Json::array(), "false", false},
      {"SetLaunchAtStartEnabled", {true}, "null", true},
      {"SetLaunchAtStartEnabled", {true}, "null", true},
      {"LaunchAtStartEnabled", base::Json::array(), "true", true},
      {"SetLaunchAtStartEnabled", {false}, "null", false},
      {"LaunchAtStartEnabled", base::Json::array(), "false", false},
      {"Reboot", base::Json::array(), "error: unknown method Reboot", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args.dump());
    base::Result<base::Json> got = app.Call(c.method, c.args);
    EXPECT_EQ(got.ok() ? got->dump() : "error: " + got.error().Message(), c.want);
    EXPECT_EQ(std::filesystem::exists(entry), c.entry_present);
    if (c.entry_present) {
      EXPECT_EQ(testsupport::RunShell("desktop-file-validate " + entry.string()).exit_code, 0);
    }
  }
}

}  // namespace
}  // namespace cv::desktop
