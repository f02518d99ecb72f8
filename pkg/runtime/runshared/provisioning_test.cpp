#include "pkg/runtime/runshared/provisioning.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "logging/test_capture.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/runtime/runshared/runshared_testing.h"

extern char** environ;

namespace cv::runshared {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;

std::string ServerScript() {
  return (fs::path(__FILE__).parent_path() / "testdata" / "provisioning_server.py").string();
}

// One test controller for the whole suite: a CA made with openssl (trusted through
// SSL_CERT_FILE), a server certificate for 127.0.0.1, the identity files the archives carry, and
// the server process with its record of requests.
class ProvisioningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!cryptography::testing::IsExecutable(testing::kOpenssl) ||
        !cryptography::testing::IsExecutable(testing::kPython)) {
      return;
    }
    dir_ = new testing::TempDir();
    const std::string d = testsupport::ShellQuote(dir_->path().string());
    const std::string o = testing::kOpenssl;
    const std::string ca = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1";
    ok_ = testing::WriteIdentityFiles(dir_->path() / "files", "node-prov") &&
          testing::RunQuiet(
              "cd " + d + " && " + o + " req -x509" + ca +
              " -keyout ca.key -out ca.crt -subj /CN=ca" + " && " + o + " req -x509" + ca +
              " -keyout other-ca.key -out other-ca.crt -subj /CN=other && " + o + " req" + ca +
              " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && printf "
              "'subjectAltName=IP:127.0.0.1\\n' > san.ext && " +
              o +
              " x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 "
              "-extfile san.ext -out server.crt");
    if (!ok_) return;
    ::setenv("SSL_CERT_FILE", dir_->File("ca.crt").c_str(), 1);

    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = ServerScript();
    const std::string cert = dir_->File("server.crt"), key = dir_->File("server.key");
    const std::string files = dir_->File("files"), record = dir_->File("record");
    std::vector<char*> argv = {const_cast<char*>(testing::kPython),
                               const_cast<char*>(script.c_str()),
                               const_cast<char*>(cert.c_str()),
                               const_cast<char*>(key.c_str()),
                               const_cast<char*>(files.c_str()),
                               const_cast<char*>(record.c_str()),
                               nullptr};
    ok_ = posix_spawn(&server_, testing::kPython, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    char line[32] = {};
    ok_ = ok_ && lines != nullptr && std::fgets(line, sizeof(line), lines) != nullptr;
    if (lines != nullptr) std::fclose(lines);
    controller_ = "127.0.0.1:" + std::string(line, std::strlen(line) - (ok_ ? 1 : 0));
  }

  static void TearDownTestSuite() {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
      server_ = 0;
    }
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "openssl or /usr/bin/python3 is missing";
    ASSERT_TRUE(ok_) << "the test controller did not start";
    fs::create_directories(runtime_.path() / "state");
  }

  static std::string Served(const std::string& name) {
    return ReadWholeFile(dir_->File("files/" + name));
  }
  static std::string Record() { return ReadWholeFile(dir_->File("record")); }

  filestore::RuntimePaths Paths() const { return testing::PathsIn(runtime_.path()); }
  // The logger of a runtime named "Test"; made at each call, after the test's capture.
  static logging::Logger SetupLog() { return logging::NewInstanceLogger("Setup", "Test"); }

  base::Error Provision(const std::string& product, ProvisioningLimits limits = {}) const {
    return ProvisionRuntimeFilesIfNeeded(SetupLog(), controller_, product, Paths(), limits);
  }

  inline static testing::TempDir* dir_ = nullptr;
  inline static bool ok_ = false;
  inline static pid_t server_ = 0;
  inline static std::string controller_;
  testing::TempDir runtime_;
};

TEST_F(ProvisioningTest, AllFilesPresentSendsNoRequestAndLogsNothing) {
  ASSERT_TRUE(testing::WriteIdentityFiles(runtime_.path(), "node-present"));
  logging::test::LogCapture capture;
  capture.Init({logging::WithLevel(logging::kTraceLevel)});
  const std::string before = Record();
  system::SystemCfg cfg;
  cfg.controller = controller_;
  cfg.product_id = "ok";
  auto context = NewContext("", "system", "System", "", 40000, cfg, Paths());
  ASSERT_TRUE(context.ok()) << context.error().Message();
  EXPECT_EQ(Record(), before);
  EXPECT_EQ(capture.Console(), "");
}

TEST_F(ProvisioningTest, WritesEveryFileOfTheArchiveByteForByte) {
  for (const char* product : {"ok", "nested", "redirect-ok"}) {
    SCOPED_TRACE(product);
    testing::TempDir runtime;
    const filestore::RuntimePaths paths = testing::PathsIn(runtime.path());
    const std::string before = Record();
    ASSERT_FALSE(ProvisionRuntimeFilesIfNeeded(SetupLog(), controller_, product, paths, {}));
    EXPECT_NE(Record(), before);
    for (const char* name : testing::kIdentityNames) {
      EXPECT_EQ(ReadWholeFile(runtime.File(name)), Served(name)) << name;
    }
    EXPECT_FALSE(RequiresProvisioning(paths));
  }
}

TEST_F(ProvisioningTest, WritesOnlyTheMissingFile) {
  std::map<std::string, ino_t> inodes;
  for (const char* name : testing::kIdentityNames) {
    if (std::string(name) == "identity-public.key") continue;
    testing::WriteWholeFile(runtime_.File(name), std::string("kept ") + name);
    struct stat st {};
    ASSERT_EQ(::stat(runtime_.File(name).c_str(), &st), 0);
    inodes[name] = st.st_ino;
  }
  ASSERT_FALSE(Provision("ok"));
  EXPECT_EQ(ReadWholeFile(runtime_.File("identity-public.key")), Served("identity-public.key"));
  for (const auto& [name, inode] : inodes) {
    struct stat st {};
    ASSERT_EQ(::stat(runtime_.File(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode) << name;
    EXPECT_EQ(ReadWholeFile(runtime_.File(name)), "kept " + name);
  }
}

TEST_F(ProvisioningTest, NotFoundFailsTheContextAndIsLogged) {
  logging::test::LogCapture capture;
  capture.Init({});
  system::SystemCfg cfg;
  cfg.controller = controller_;
  cfg.product_id = "notfound";
  auto context = NewContext("", "system", "System", "", 0, cfg, Paths());
  ASSERT_FALSE(context.ok());
  EXPECT_EQ(context.error().Message(),
            "provisioning: provisioning runtime files: download install archive: 404 Not Found");
  EXPECT_NE(capture.Console().find(
                "Provisioning identity failed: download install archive: 404 Not Found"),
            std::string::npos)
      << capture.Console();
  EXPECT_EQ(testing::Entries(runtime_.path()), std::vector<std::string>{"state"});
}

TEST_F(ProvisioningTest, BadArchivesAndServersWriteNothing) {
  struct Case {
    const char* product;
    std::string want;  // after "provisioning runtime files: "
    ProvisioningLimits limits;
    const char* trusted = "ca.crt";
  };
  ProvisioningLimits short_overall;
  short_overall.overall = std::chrono::milliseconds(300);
  const std::string missing_key = "install archive missing required file \"node.key\"";
  const Case cases[] = {
      {"symlink", missing_key, {}},
      {"hardlink", missing_key, {}},
      {"dotdot", missing_key, {}},
      {"oversize", "read archive file \"state/node.cert\": file exceeds 1048576 bytes", {}},
      {"bomb", "read archive stream: decompressed archive exceeds 67108864 bytes", {}},
      {"plaintar", "decompress install archive: gzip: invalid header", {}},
      {"toplevel", "install archive missing required file \"manifest.yaml\"", {}},
      {"missing-public", "install archive missing required file \"identity-public.key\"", {}},
      {"trickle", "download install archive: no complete response within 300ms", short_overall},
      {"ok",
       "download install archive: certificate verify failed (SSL routines)",
       {},
       "other-ca.crt"},
      {"redirect-http",
       "download install archive: \"http://127.0.0.1:1/api/v1/auto-setup/products/ok/"
       "install.tar.gz\" is not https",
       {}},
      {"redirect-loop", "download install archive: stopped after 10 redirects", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    testing::TempDir runtime;
    ::setenv("SSL_CERT_FILE", dir_->File(c.trusted).c_str(), 1);
    base::Error err = ProvisionRuntimeFilesIfNeeded(SetupLog(), controller_, c.product,
                                                    testing::PathsIn(runtime.path()), c.limits);
    ::setenv("SSL_CERT_FILE", dir_->File("ca.crt").c_str(), 1);
    EXPECT_EQ(err.Message(), "provisioning runtime files: " + c.want);
    EXPECT_TRUE(testing::Entries(runtime.path()).empty());
  }
}

}  // namespace
}  // namespace cv::runshared
