// The endpoints a client tries, first to last, as a client process computes them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/config/probe_testing.h"

namespace cv::config {
namespace {

const std::string kClientLocal = "unix://{root}/home%20dir/.cache/Corvanet/system/run/corvad.sock";
const std::string kWeb = "https://localhost:5180";

class CandidatesTest : public testing::ProbeTest {};

TEST_F(CandidatesTest, ControlSocketCandidates) {
  struct Case {
    std::string name{};
    std::vector<std::string> args{};  // after "candidates": endpoint, folder
    std::map<std::string, std::optional<std::string>> env{};
    std::optional<std::string> cfg_file{};      // {root}/cfg/corvad.env
    std::optional<std::string> other_file{};    // {root}/other/corvad.env
    std::optional<std::string> default_file{};  // in the first system configuration folder
    std::vector<std::string> want{};
  };
  const Case cases[] = {
      {.name = "explicit endpoint is the whole list",
       .args = {"http://127.0.0.1:9"},
       .env = {{"CV_CONFIG_DIR", "{root}/cfg"}, {"CV_SOCKET", "unix:///env.sock"}},
       .cfg_file = "CV_SOCKET=unix:///file.sock\n",
       .want = {"http://127.0.0.1:9"}},
      {.name = "no file, no CV_SOCKET", .want = {kClientLocal, kWeb}},
      {.name = "file in the default folder",
       .env = {{"CV_SOCKET", "unix:///env.sock"}},
       .default_file = "CV_UI=false\n",
       .want = {kClientLocal, "unix:///env.sock", kWeb}},
      {.name = "multi-user file",
       .env = {{"CV_CONFIG_DIR", "{root}/cfg"}, {"CV_SOCKET", "http://127.0.0.1:1"}},
       .cfg_file = "CV_MULTI_USER=true\n",
       .want = {kWeb, "http://127.0.0.1:1", kClientLocal}},
      {.name = "single-user file",
       .env = {{"CV_CONFIG_DIR", "{root}/cfg"}},
       .cfg_file = "CV_MULTI_USER=false\n",
       .want = {kClientLocal, kWeb}},
      {.name = "ui on, multi-user no boolean",
       .env = {{"CV_CONFIG_DIR", "{root}/cfg"}},
       .cfg_file = "CV_UI= T \nCV_MULTI_USER=maybe\n",
       .want = {kWeb, kClientLocal}},
      {.name = "neither boolean readable",
       .env = {{"CV_CONFIG_DIR", "{root}/cfg"}, {"CV_SOCKET", "unix:///env.sock"}},
       .cfg_file = "CV_UI=yes\nCV_MULTI_USER=\n",
       .want = {"unix:///env.sock", kClientLocal, kWeb}},
      {.name = "file socket trimmed; inexact process socket kept",
       .env = {{"CV_CONFIG_DIR", "{root}/cfg"}, {"CV_SOCKET", " unix:///s.sock"}},
       .cfg_file = "CV_SOCKET=\"  unix:///s.sock \"\n",
       .want = {"unix:///s.sock", " unix:///s.sock", kClientLocal, kWeb}},
      {.name = "exact process socket dropped as a duplicate",
       .env = {{"CV_CONFIG_DIR", "{root}/cfg"}, {"CV_SOCKET", "unix:///s.sock"}},
       .cfg_file = "CV_SOCKET=unix:///s.sock\n",
       .want = {"unix:///s.sock", kClientLocal, kWeb}},
      {.name = "file socket beats the booleans",
       .env = {{"CV_CONFIG_DIR", "{root}/cfg"}},
       .cfg_file = "CV_MULTI_USER=true\nCV_SOCKET=http://localhost:7\n",
       .want = {"http://localhost:7", kClientLocal, kWeb}},
      {.name = "comments only",
       .env = {{"CV_CONFIG_DIR", "{root}/cfg"}, {"CV_SOCKET", "unix:///env.sock"}},
       .cfg_file = "# CV_MULTI_USER=true\n\n",
       .want = {"unix:///env.sock", kClientLocal, kWeb}},
      {.name = "CV_CONFIG_DIR points at another folder",
       .env = {{"CV_CONFIG_DIR", "{root}/other"}},
       .cfg_file = "CV_MULTI_USER=true\n",
       .other_file = "CV_SOCKET=unix:///other.sock\n",
       .want = {"unix:///other.sock", kClientLocal, kWeb}},
      {.name = "given folder beats CV_CONFIG_DIR",
       .args = {"", "{root}/cfg"},
       .env = {{"CV_CONFIG_DIR", "{root}/other"}},
       .cfg_file = "CV_MULTI_USER=true\n",
       .other_file = "CV_SOCKET=unix:///other.sock\n",
       .want = {kWeb, kClientLocal}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path("cfg/corvad.env"));
    std::filesystem::remove_all(Path("other"));
    std::filesystem::remove_all(Path("home dir/.config"));
    if (c.cfg_file) WriteFile("cfg/corvad.env", *c.cfg_file);
    if (c.other_file) WriteFile("other/corvad.env", *c.other_file);
    if (c.default_file) WriteFile("home dir/.config/Corvanet/system/corvad.env", *c.default_file);
    std::vector<std::string> args = {"candidates"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testing::ProbeResult r = RunProbe(args, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    std::vector<std::string> want;
    for (const std::string& entry : c.want) want.push_back(Expand(entry));
    EXPECT_EQ(r.out, nlohmann::json(want));
  }
}

}  // namespace
}  // namespace cv::config
