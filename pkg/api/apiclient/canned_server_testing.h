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
#include "pkg/cryptography/cryptography_testing.h"

extern char** environ;

namespace cv::apiclient::testing {

// A child process with pipes on its standard input (kept open until it ends: test daemons
// stop when it closes) and standard output; stopped with SIGTERM at the end.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe(in) != 0) return;
    if (::pipe(out) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ != nullptr) std::fclose(stdout_);
    if (stdin_ >= 0) ::close(stdin_);
  }

  // Writes line and a line feed to its standard input.
  void Send(const std::string& line) {
    const std::string text = line + "\n";
    EXPECT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next line of its output without the line feed; empty at the end.
  std::string ReadLine() {
    char line[512] = {};
    if (pid_ <= 0 || stdout_ == nullptr || std::fgets(line, sizeof(line), stdout_) == nullptr) {
      return {};
    }
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // The rest of the first output line that begins with prefix; empty when none comes.
  std::string ReadUntil(const std::string& prefix) {
    for (std::string line = ReadLine(); !line.empty(); line = ReadLine()) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    return {};
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

class CannedServer {
 public:
  CannedServer()
      : socket_(dir_.File("agent.sock")),
        rules_(dir_.File("rules.json")),
        record_(dir_.File("record.jsonl")) {
    SetRules(base::Json::object());
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "testdata" / "canned_server.py").string();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{cryptography::testing::kPython, script, socket_, rules_, record_});
    port_ = process_->ReadLine();
    ok_ = !port_.empty();
    // The port is printed before the unix server binds.
    for (int i = 0; ok_ && i < 500 && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    auto client = ConnectCandidates(base::Background(), {UnixURL()}, "", std::move(options));
    EXPECT_TRUE(client.ok()) << client.error().Message();
    return client.ok() ? std::move(*client) : nullptr;
  }

 private:
  cryptography::testing::TempDir dir_;
  std::string socket_, rules_, record_, port_;
  std::unique_ptr<ChildProcess> process_;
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
