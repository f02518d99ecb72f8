#include "pkg/runtime/runshared/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "logging/test_capture.h"
#include "pkg/runtime/runshared/runshared_testing.h"

namespace cv::runshared {
namespace {

// The overlay port search's start for a serial, as Python's hashlib computes it.
int HashStart(const std::string& serial) {
  const testsupport::ShellResult r = testsupport::RunShell(
      std::string(testing::kPython) +
      " -c 'import hashlib,sys; d=hashlib.blake2s(sys.argv[1].encode()).digest();"
      " print(20000 + int.from_bytes(d[:2], \"big\") % 40000)' " +
      testsupport::ShellQuote(serial));
  return r.exit_code == 0 ? std::stoi(r.output) : -1;
}

// A serial whose search starts at the last port of the range.
std::string SerialStartingAtTop() {
  const testsupport::ShellResult r = testsupport::RunShell(
      std::string(testing::kPython) +
      " -c 'import hashlib\n"
      "i = 0\n"
      "while 20000 + int.from_bytes(hashlib.blake2s(b\"top-%d\" % i).digest()[:2], \"big\") "
      "% 40000 != 59999: i += 1\n"
      "print(\"top-%d\" % i)'");
  return r.exit_code == 0 ? r.output.substr(0, r.output.size() - 1) : "";
}

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cryptography::testing::IsExecutable(testing::kOpenssl) ||
        !cryptography::testing::IsExecutable(testing::kPython)) {
      GTEST_SKIP() << "openssl or /usr/bin/python3 is missing";
    }
    ASSERT_TRUE(testing::WriteIdentityFiles(dir_.path(), "node-ctx"));
  }
  void TearDown() override {
    for (int fd : sockets_) ::close(fd);
  }

  void Hold(std::uint16_t port) {
    const int fd = testing::BindUDP(port);
    ASSERT_GE(fd, 0) << "port " << port << " is in use";
    sockets_.push_back(fd);
  }

  void WriteManifest(const std::string& serial) {
    testing::WriteWholeFile(dir_.File("manifest.yaml"), "nodeId: " + serial + "\n");
  }

  base::Result<std::shared_ptr<Context>> New(std::uint16_t port, std::string controller = "") {
    system::SystemCfg cfg;
    cfg.controller = "ctrl.example";
    return NewContext("1000", "p1", "Work", controller, port, cfg, testing::PathsIn(dir_.path()));
  }

  testing::TempDir dir_;
  std::vector<int> sockets_;
};

TEST_F(ContextTest, OverlayPortFollowsTheSerialsHash) {
  logging::test::LogCapture capture;
  capture.Init({});
  const int start = HashStart("node-ctx");
  ASSERT_GT(start, 0);

  auto free_start = New(0);
  ASSERT_TRUE(free_start.ok()) << free_start.error().Message();
  EXPECT_EQ((*free_start)->runtime_cfg.port, start);
  EXPECT_NE(capture.Console().find("Selected overlay UDP port " + std::to_string(start)),
            std::string::npos)
      << capture.Console();

  Hold(static_cast<std::uint16_t>(start));
  auto moved_on = New(0);
  ASSERT_TRUE(moved_on.ok());
  EXPECT_EQ((*moved_on)->runtime_cfg.port, start == 59999 ? 20000 : start + 1);

  const std::string top = SerialStartingAtTop();
  ASSERT_FALSE(top.empty());
  WriteManifest(top);
  Hold(59999);
  auto wrapped = New(0);
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ((*wrapped)->runtime_cfg.port, 20000);
}

TEST_F(ContextTest, NonZeroPortIsTakenUntested) {
  const int fd = testing::BindUDP(0);
  ASSERT_GE(fd, 0);
  sockets_.push_back(fd);
  const std::uint16_t taken = testing::BoundPort(fd);
  auto context = New(taken, "own.example");
  ASSERT_TRUE(context.ok()) << context.error().Message();
  EXPECT_EQ((*context)->runtime_cfg.port, taken);
  EXPECT_EQ((*context)->runtime_cfg.controller, "own.example");
  auto defaulted = New(taken);
  ASSERT_TRUE(defaulted.ok());
  EXPECT_EQ((*defaulted)->runtime_cfg.controller, "ctrl.example");
}

TEST_F(ContextTest, LoadFailuresEndTheContext) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;  // empty: copy of "other.key"
    std::string want_prefix;
  };
  const Case cases[] = {
      {"key of no certificate", "node.key", "",
       "load node certificate: private key does not match public key"},
      {"16-byte identity key", "identity-private.key", "AAAAAAAAAAAAAAAAAAAAAA==\n",
       "load identity keys: "},
      {"identity key not Base64", "identity-private.key", "not base64!", "load identity keys: "},
      {"manifest not YAML", "manifest.yaml", "nodeId: [unclosed", "load manifest: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = testing::ReadWholeFile(dir_.File(c.file));
    testing::WriteWholeFile(dir_.File(c.file), c.content.empty()
                                                   ? testing::ReadWholeFile(dir_.File("other.key"))
                                                   : c.content);
    auto context = New(40000);
    testing::WriteWholeFile(dir_.File(c.file), original);
    ASSERT_FALSE(context.ok());
    EXPECT_TRUE(context.error().Message().starts_with(c.want_prefix)) << context.error().Message();
  }
}

TEST_F(ContextTest, NewInfosCarryTheCreationTime) {
  const base::Time before = base::Time::Now();
  auto created = New(40000);
  const base::Time after = base::Time::Now();
  ASSERT_TRUE(created.ok()) << created.error().Message();
  Context& context = **created;
  const ConnectionInfo connection = context.GetConnectionInfo();
  const UplinkInfo uplink = context.GetUplinkInfo();
  EXPECT_FALSE(connection.is_up);
  EXPECT_EQ(connection.state, "Down");
  EXPECT_FALSE(uplink.is_up);
  EXPECT_EQ(uplink.state, "Idle");
  EXPECT_EQ(connection.updated_at, uplink.updated_at);
  EXPECT_FALSE(connection.updated_at < before);
  EXPECT_FALSE(after < connection.updated_at);
  EXPECT_EQ(context.manifest.serial, "node-ctx");
  EXPECT_EQ(context.identity_keys->PublicKey().Base64() + "\n",
            testing::ReadWholeFile(dir_.File("identity-public.key")));
  EXPECT_EQ(&context.registration().GetContext(), &context);
  EXPECT_EQ(context.peer_observations->GetPeerObservationSnapshot().generation, 0u);

  context.SetUplinkState("Idle");
  EXPECT_EQ(context.GetUplinkInfo(), uplink);
  context.SetUplinkState("Up");
  EXPECT_TRUE(context.GetUplinkInfo().is_up);
  context.SetConnectionState("Failed");
  EXPECT_EQ(context.GetConnectionInfo().state, "Failed");
  EXPECT_FALSE(context.GetConnectionInfo().is_up);
}

}  // namespace
}  // namespace cv::runshared
