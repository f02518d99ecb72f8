#include "pkg/runtime/component/security/user_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "logging/config.h"
#include "pkg/runtime/component/security/security_testing.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::component::security {
namespace {

// A bcrypt hash of password made by Python's bcrypt with the prefix and cost given.
std::string PythonBcrypt(const std::string& password, const std::string& prefix, int cost) {
  const testsupport::ShellResult r = testsupport::RunShell(
      std::string(runshared::testing::kPython) +
      " -c 'import bcrypt, sys; print(bcrypt.hashpw(sys.argv[1].encode(), "
      "bcrypt.gensalt(int(sys.argv[3]), prefix=sys.argv[2].encode())).decode())' " +
      testsupport::ShellQuote(password) + " " + prefix + " " + std::to_string(cost));
  EXPECT_EQ(r.exit_code, 0);
  return std::string(base::TrimSpace(r.output));
}

// "user:hash" from htpasswd -nbB: the hash only.
std::string HtpasswdBcrypt(const std::string& user, const std::string& password) {
  const testsupport::ShellResult r =
      testsupport::RunShell("htpasswd -nbB -C 4 " + user + " " + testsupport::ShellQuote(password));
  EXPECT_EQ(r.exit_code, 0);
  const std::string line(base::TrimSpace(r.output));
  return line.substr(line.find(':') + 1);
}

TEST(BcryptCostTest, AcceptsTheThreePrefixesAndCostsUpTo16) {
  const std::string tail = "abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
  struct Case {
    std::string hash;
    std::optional<int> cost;
  };
  const Case cases[] = {
      {"$2a$04$" + tail, 4},
      {"$2b$10$" + tail, 10},
      {"$2y$16$" + tail, 16},
      {"$2b$17$" + tail, {}},
      {"$2b$03$" + tail, {}},
      {"$2x$10$" + tail, {}},
      {"$2b$1a$" + tail, {}},
      {"$2b$10$" + tail + "5", {}},
      {"$2b$10$" + tail.substr(1), {}},
      {"$2b$10$" + tail.substr(1) + "!", {}},
      {"", {}},
      {"plain text", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(BcryptCost(c.hash), c.cost) << c.hash;
}

class SecurityUserCheckTest : public testing::SecurityTest {};

TEST_F(SecurityUserCheckTest, OneBcryptRunPerAnswerWhateverFails) {
  if (testsupport::RunShell("command -v htpasswd >/dev/null").exit_code != 0) {
    GTEST_SKIP() << "htpasswd is missing";
  }
  const std::string alice = PythonBcrypt("right", "2b", 4);
  const std::string bob = HtpasswdBcrypt("bob", "apache pw");
  const std::string erin = PythonBcrypt("old style", "2a", 4);
  const std::string frank = PythonBcrypt("costly", "2b", 5);
  const std::string too_costly = "$2b$17$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
  ASSERT_TRUE(bob.starts_with("$2y$04$")) << bob;
  base::Json manifest = base::Json::parse(R"({"id": "users", "users": [
      {"email": "alice@example.com"}, {"email": "bob@example.com"}, {"email": "erin@example.com"},
      {"email": "frank@example.com"}, {"email": "carol@example.com"},
      {"email": "dave@example.com"}]})");
  manifest["users"][0]["passwordHash"] = alice;
  manifest["users"][1]["passwordHash"] = bob;
  manifest["users"][2]["passwordHash"] = erin;
  manifest["users"][3]["passwordHash"] = frank;
  manifest["users"][5]["passwordHash"] = too_costly;

  // No manifest: nothing to probe, no run.
  ASSERT_FALSE(security_->SetupAsync());
  EXPECT_TRUE(security_->AuthenticateUser("alice@example.com", "right")
                  .Is(runshared::ErrSecurityServiceUnavailable));
  EXPECT_TRUE(bcrypt_.Take().empty());

  base::ChanPtr<logging::Record> trace;
  base::CancelFunc cancel;
  std::tie(trace, cancel) =
      logging::SubscribeWithOptions(base::Background(), 4096, logging::kTraceLevel, {});
  Update({std::nullopt, Sealed(manifest.dump())});
  cancel();
  ASSERT_NE(security_->GetManifestSnapshot().manifest, nullptr);
  std::size_t records = 0;
  while (std::optional<logging::Record> r = trace->TryRecv()) {
    ++records;
    EXPECT_EQ(r->message.find(alice.substr(7)), std::string::npos) << r->message;
    EXPECT_EQ(r->message.find("passwordHash"), std::string::npos) << r->message;
  }
  EXPECT_GT(records, 0u);

  const std::string dummy = "$2b$04$";  // three users of four with a hash have cost 4
  struct Case {
    const char* name;
    std::string email;
    std::string password;
    bool ok;
    std::string setting;  // the one bcrypt run's setting, or its prefix for the dummy
  };
  const Case cases[] = {
      {"right password, $2b$", "alice@example.com", "right", true, alice},
      {"right password, $2y$ from htpasswd", "bob@example.com", "apache pw", true, bob},
      {"right password, $2a$", "erin@example.com", "old style", true, erin},
      {"right password at another cost", "frank@example.com", "costly", true, frank},
      {"wrong password", "alice@example.com", "wrong", false, alice},
      {"a prefix of the password", "alice@example.com", "righ", false, alice},
      {"a NUL byte after the right password", "alice@example.com", std::string("right\0x", 7),
       false, dummy},
      {"unknown user", "mallory@example.com", "right", false, dummy},
      {"e-mail in other case", "Alice@example.com", "right", false, dummy},
      {"user without a hash", "carol@example.com", "", false, dummy},
      {"cost above 16", "dave@example.com", "right", false, dummy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = security_->AuthenticateUser(c.email, c.password);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(err.Is(runshared::ErrInvalidSecurityCredentials)) << err.Message();
      EXPECT_EQ(err.Message(), "invalid security credentials");
    }
    const std::vector<std::string> runs = bcrypt_.Take();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_TRUE(runs[0].starts_with(c.setting)) << runs[0];
    if (c.setting == dummy) {
      EXPECT_EQ(BcryptCost(runs[0]), 4);
      EXPECT_EQ(CryptBcrypt(c.password, runs[0]).size(), 60u);  // libcrypt takes the dummy
    }
  }
}

}  // namespace
}  // namespace cv::component::security
