// For this package's tests: a command runner that records every command and answers from a
// table, and golden files of the recorded command lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/platform/platdns/command_runner.h"

namespace cv::platdns::testing {

struct RecordedCommand {
  std::string how;  // "Run", "Output" or "CombinedOutput"
  std::string program;
  std::vector<std::string> args;
};

class FakeRunner : public CommandRunner {
 public:
  // The answer to a command whose arguments, joined by blanks, are key.
  void Answer(const std::string& key, CommandOutput answer) {
    std::lock_guard lock(mu_);
    answers_[key] = std::move(answer);
  }
  // The answer to every other command (initially: success without output).
  void AnswerOthers(CommandOutput answer) {
    std::lock_guard lock(mu_);
    default_answer_ = std::move(answer);
  }

  std::vector<RecordedCommand> Commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }
  void ClearCommands() {
    std::lock_guard lock(mu_);
    commands_.clear();
  }

  base::Error Run(const std::string& program, const std::vector<std::string>& args) override {
    return Record("Run", program, args).error;
  }
  CommandOutput Output(const std::string& program, const std::vector<std::string>& args) override {
    return Record("Output", program, args);
  }
  CommandOutput CombinedOutput(const std::string& program,
                               const std::vector<std::string>& args) override {
    return Record("CombinedOutput", program, args);
  }

 private:
  CommandOutput Record(const std::string& how, const std::string& program,
                       const std::vector<std::string>& args) {
    std::lock_guard lock(mu_);
    commands_.push_back({how, program, args});
    std::string key;
    for (const std::string& arg : args) key += (key.empty() ? "" : " ") + arg;
    auto it = answers_.find(key);
    return it == answers_.end() ? default_answer_ : it->second;
  }

  mutable std::mutex mu_;
  std::map<std::string, CommandOutput> answers_;
  CommandOutput default_answer_;
  std::vector<RecordedCommand> commands_;
};

// One block per command: "$ how program", then each argument as it is, in brackets.
inline std::string FormatCommands(const std::vector<RecordedCommand>& commands) {
  std::string text;
  for (const RecordedCommand& command : commands) {
    text += "$ " + command.how + " " + command.program + "\n";
    for (const std::string& arg : command.args) text += "[" + arg + "]\n";
  }
  return text;
}

// Compares text with testdata/<name> beside this file; CV_UPDATE_GOLDEN=1 rewrites the file.
inline void ExpectGolden(const std::string& name, const std::string& text) {
  const std::filesystem::path path =
      std::filesystem::path(__FILE__).parent_path() / "testdata" / name;
  if (const char* update = std::getenv("CV_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(golden.str(), text) << "golden file " << path;
}

}  // namespace cv::platdns::testing
