// The test agent of the client's tests: testdata/canned_server.py on a unix socket and a
// loopback port, with its rules file and its record of requests. One per test suite.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "pkg/api/apiclient/client.h"
#include "pkg/cryptography/testing_util.h"

extern char** environ;

namespace cv::apiclient::testing {

class CannedServer {
 public:
  CannedServer() {
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "testdata" / "canned_server.py").string();
    socket_ = dir_.File("agent.sock");
    rules_ = dir_.File("rules.json");
    record_ = dir_.File("record.jsonl");
    SetRules(base::Json::object());
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv = {const_cast<char*>(cryptography::testing::kPython),
                               const_cast<char*>(script.c_str()),
                               const_cast<char*>(socket_.c_str()),
                               const_cast<char*>(rules_.c_str()),
                               const_cast<char*>(record_.c_str()),
                               nullptr};
    const bool spawned = posix_spawn(&pid_, cryptography::testing::kPython, &actions, nullptr,
                                     argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    char line[32] = {};
    ok_ = spawned && lines != nullptr && std::fgets(line, sizeof(line), lines) != nullptr;
    if (lines != nullptr) std::fclose(lines);
    port_ = ok_ ? std::string(line, std::strlen(line) - 1) : "";
    // The port is printed before the unix server binds.
    for (int i = 0; ok_ && i < 500 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~CannedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ok() const { return ok_; }
  std::string UnixURL() const { return "unix://" + socket_; }
  std::string HTTPURL() const { return "http://127.0.0.1:" + port_; }

  // Replaces the rules; "/health" answers healthy unless rules say otherwise.
  void SetRules(base::Json rules) {
    if (!rules.contains("/health")) rules["/health"] = Success(base::Json::object());
    std::ofstream(rules_ + ".new") << rules.dump();
    std::filesystem::rename(rules_ + ".new", rules_);
  }
  void ClearRecord() { std::ofstream(record_, std::ios::trunc).flush(); }
  // The requests since the last ClearRecord, oldest first.
  std::vector<base::Json> Record() const {
    std::vector<base::Json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(base::Json::parse(line));
    }
    return out;
  }
  // The recorded requests to target (query included).
  int Count(const std::string& target) const {
    int n = 0;
    for (const base::Json& r : Record()) n += r["target"] == target ? 1 : 0;
    return n;
  }

  // A JSON success envelope answer.
  static base::Json Success(const base::Json& data, const base::Json& page = nullptr) {
    base::Json envelope = {{"status", "success"}};
    if (!page.is_null()) envelope["page"] = page;
    envelope["data"] = data;
    return {{"status", 200},
            {"headers", {{"Content-Type", "application/json"}}},
            {"body", envelope.dump()}};
  }
  static base::Json ErrorAnswer(int status, const std::string& code, const std::string& message) {
    return {{"status", status},
            {"headers", {{"Content-Type", "application/json"}}},
            {"body", base::Json{{"status", "error"}, {"code", code}, {"message", message}}.dump()}};
  }

  // A client of the unix endpoint, probed.
  std::unique_ptr<Client> Connect(ClientOptions options = {}) const {
    auto client = connectCandidates(base::Background(), {UnixURL()}, "", std::move(options));
    EXPECT_TRUE(client.ok()) << client.error().Message();
    return client.ok() ? std::move(*client) : nullptr;
  }

 private:
  cryptography::testing::TempDir dir_;
  std::string socket_, rules_, record_, port_;
  pid_t pid_ = 0;
  bool ok_ = false;
};

// A fixture whose suite shares one canned server; its tests are skipped when it did not start.
class CannedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new CannedServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->ok()) GTEST_SKIP() << "the canned server did not start";
  }
  inline static CannedServer* server_ = nullptr;
};

}  // namespace cv::apiclient::testing
