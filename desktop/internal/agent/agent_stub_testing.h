// The agent stand-in of the desktop app's tests: testdata/agent_stub.py over HTTP or HTTPS
// (a certificate for localhost that a "local-ca.crt" of its own folder trusts), with its rules
// and its record of requests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "pkg/api/apiclient/canned_server_testing.h"
#include "pkg/cryptography/cryptography_testing.h"
#include "tests/testsupport/shell.h"

namespace cv::agent::testing {

class AgentStub {
 public:
  explicit AgentStub(bool https) : rules_(dir_.File("rules.json")), record_(dir_.File("record")) {
    SetRules(base::Json::object());
    std::ofstream(record_).flush();
    const std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "testdata" / "agent_stub.py").string();
    std::vector<std::string> args{cryptography::testing::kPython, script, rules_, record_};
    if (https) {
      const std::string cert = dir_.File("local-ca.crt"), key = dir_.File("key.pem");
      const int made =
          testsupport::RunShell(std::string(cryptography::testing::kOpenssl) +
                                " req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                                " -addext subjectAltName=DNS:localhost -keyout " +
                                key + " -out " + cert + " 2>/dev/null")
              .exit_code;
      EXPECT_EQ(made, 0);
      args.push_back(cert);
      args.push_back(key);
    }
    process_ = std::make_unique<apiclient::testing::ChildProcess>(args);
    port_ = process_->ReadUntil("listening ");
    EXPECT_FALSE(port_.empty()) << "agent_stub.py did not start";
  }

  // The folder whose "local-ca.crt" trusts an https stub.
  std::string ConfigDir() const { return dir_.path().string(); }
  std::string Home() const { return dir_.File("home"); }
  std::string URL(const std::string& scheme) const { return scheme + "://localhost:" + port_; }
  const std::string& port() const { return port_; }

  // "/api/v1/health" answers healthy unless the rules say otherwise.
  void SetRules(base::Json rules) {
    if (!rules.contains("/api/v1/health")) rules["/api/v1/health"] = Success(base::Json::object());
    std::ofstream(rules_ + ".new") << rules.dump();
    std::filesystem::rename(rules_ + ".new", rules_);
  }
  std::vector<base::Json> Record() const {
    std::vector<base::Json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(base::Json::parse(line));
    }
    return out;
  }
  int Count(const std::string& path) const {
    int n = 0;
    for (const base::Json& r : Record()) n += r["path"] == path ? 1 : 0;
    return n;
  }

  static base::Json Answer(int status, const base::Json& envelope) {
    return {{"status", status},
            {"headers", {{"Content-Type", "application/json"}}},
            {"body", envelope.dump()}};
  }
  static base::Json Success(const base::Json& data) {
    return Answer(200, {{"status", "success"}, {"data", data}});
  }
  static base::Json Failure(int status, const std::string& code, const std::string& message) {
    return Answer(status, {{"status", "error"}, {"code", code}, {"message", message}});
  }

 private:
  cryptography::testing::TempDir dir_;
  std::string rules_, record_, port_;
  std::unique_ptr<apiclient::testing::ChildProcess> process_;
};

}  // namespace cv::agent::testing
