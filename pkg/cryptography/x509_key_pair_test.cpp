#include "pkg/cryptography/x509_key_pair.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/cryptography/cryptography_testing.h"

namespace cv::cryptography {
namespace {

using testing::kOpenssl;

base::Result<std::string> ReadTestFile(const std::string& path) {
  if (!std::filesystem::is_regular_file(path)) return base::Error::New("cannot read " + path);
  return testing::ReadWholeFile(path);
}

// A CA and two leaf certificates with their keys, made by the openssl command: "leaf.crt" and
// "leaf.key" belong together, "other.key" belongs to neither.
class X509KeyPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::IsExecutable(kOpenssl)) GTEST_SKIP() << "the openssl command is missing";
    const std::string d = testsupport::ShellQuote(dir_.path().string());
    const std::string script =
        "cd " + d + " && " + kOpenssl +
        " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt"
        " -subj /CN=ca -days 1 && " +
        kOpenssl +
        " req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr"
        " -subj /CN=leaf && " +
        kOpenssl +
        " x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out leaf.crt -days 1"
        " && " +
        kOpenssl + " genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key" +
        " && cat leaf.crt ca.crt > chain.crt && echo nothing > empty.txt";
    ASSERT_EQ(testsupport::RunShell("(" + script + ") >/dev/null 2>&1").exit_code, 0);
  }

  std::string File(const char* name) const { return dir_.File(name); }

  testing::TempDir dir_;
};

TEST_F(X509KeyPairTest, LoadsMatchingPairsAndRefusesTheRest) {
  struct Case {
    const char* name;
    const char* cert;
    const char* key;
    std::size_t want_chain;  // 0: refused with want_error
    std::string want_error;
  };
  const Case cases[] = {
      {"leaf and its key", "leaf.crt", "leaf.key", 1, ""},
      {"chain and the leaf's key", "chain.crt", "leaf.key", 2, ""},
      {"key of another certificate", "leaf.crt", "other.key", 0,
       "private key does not match public key"},
      {"the CA's key for the leaf first in the chain", "chain.crt", "ca.key", 0,
       "private key does not match public key"},
      {"no certificate", "empty.txt", "leaf.key", 0, "no PEM certificate in " + File("empty.txt")},
      {"no key", "leaf.crt", "empty.txt", 0, "no PEM private key in " + File("empty.txt")},
      {"missing file", "missing.crt", "leaf.key", 0, "cannot read " + File("missing.crt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = LoadX509KeyPair(File(c.cert), File(c.key), ReadTestFile);
    if (c.want_chain == 0) {
      ASSERT_FALSE(pair.ok());
      EXPECT_EQ(pair.error().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(pair.ok()) << pair.error().Message();
    EXPECT_EQ((*pair)->Chain().size(), c.want_chain);
    EXPECT_EQ(X509_check_private_key((*pair)->Leaf(), (*pair)->PrivateKey()), 1);
  }
}

}  // namespace
}  // namespace cv::cryptography
