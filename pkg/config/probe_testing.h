// Tests of the configuration run the probe (probe/config_probe.cpp) as a process of its own, with
// an environment built from nothing, in a temporary folder that stands in for the machine:
//   {root}/home dir    HOME (a blank in it, so endpoints show their percent-encoding)
//   {root}/tmp         TMPDIR, sticky and writable by all like /tmp
//   {root}/cfg         the configuration folder most cases name with CV_CONFIG_DIR
//   {root}/work        the working folder, not writable by the probe's users
// "{root}" in arguments, variables and expectations stands for the temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/testsupport/shell.h"
#include "tests/testsupport/temp_dir.h"

namespace cv::config::testing {

struct ProbeResult {
  int exit_code = -1;
  nlohmann::json out{};  // null when standard output is no JSON
  std::string stdout_text{};
  std::string stderr_text{};
};

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    ::chmod(root_.c_str(), 0755);  // other users' probes must reach {root}/tmp
    for (const char* dir : {"home dir", "tmp", "cfg", "work"}) {
      std::filesystem::create_directory(Path(dir));
      ::chmod(Path(dir).c_str(), 0700);
    }
    ::chmod(Path("tmp").c_str(), 01777);
    ::chmod(Path("work").c_str(), 0755);
  }

  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  // Every "{root}" replaced by the temporary folder.
  std::string Expand(std::string text) const {
    for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) {
      text.replace(at, 6, root_);
    }
    return text;
  }

  // Writes {root}/<relative> with the content (parents as needed), mode 0600.
  void WriteFile(const std::string& relative, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
    std::ofstream(Path(relative), std::ios::binary) << Expand(content);
    ::chmod(Path(relative).c_str(), 0600);
  }

  // Runs the probe with args and exactly the base variables plus env (a variable mapped to
  // nullopt is left out); as_uid runs it as that user and group through setpriv.
  ProbeResult RunProbe(const std::vector<std::string>& args,
                       const std::map<std::string, std::optional<std::string>>& env,
                       std::optional<uid_t> as_uid = std::nullopt) const {
    std::map<std::string, std::optional<std::string>> vars = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", Path("home dir")},
        {"TMPDIR", Path("tmp")},
        {"XDG_CONFIG_HOME", Path("home dir/.config")},
        {"XDG_CACHE_HOME", Path("home dir/.cache")},
    };
    for (const auto& [name, value] : env) vars[name] = value;
    std::string line = "cd " + testsupport::ShellQuote(Path("work")) + " && exec env -i";
    for (const auto& [name, value] : vars) {
      if (value) line += " " + testsupport::ShellQuote(name + "=" + Expand(*value));
    }
    if (as_uid) {
      const std::string id = std::to_string(*as_uid);
      line += " setpriv --reuid=" + id + " --regid=" + id + " --clear-groups";
    }
    line += " " + testsupport::ShellQuote(CV_CONFIG_PROBE);
    for (const std::string& arg : args) line += " " + testsupport::ShellQuote(Expand(arg));
    const std::string stderr_path = Path("probe.stderr");
    line += " 2>" + testsupport::ShellQuote(stderr_path);

    const testsupport::ShellResult shell = testsupport::RunShell(line);
    ProbeResult result{.exit_code = shell.exit_code, .stdout_text = shell.output};
    result.out = nlohmann::json::parse(shell.output, nullptr, /*allow_exceptions=*/false);
    if (result.out.is_discarded()) result.out = nullptr;
    std::ifstream in(stderr_path, std::ios::binary);
    result.stderr_text.assign(std::istreambuf_iterator<char>(in), {});
    std::filesystem::remove(stderr_path);
    return result;
  }

  testsupport::TempDir temp_{"cv-config-test"};
  const std::string root_ = temp_.path().string();
};

}  // namespace cv::config::testing
