#include "pkg/cryptography/node_cipher.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "pkg/cryptography/cryptography_testing.h"
#include "pkg/cryptography/organization_cipher.h"

namespace cv::cryptography {
namespace {

// Opens what a node encrypted for a user, as the user's application does. Arguments: user
// private key, node public key, serial, e-mail, purpose, message (hex); prints the plain text.
KeyPair NewPair() {
  base::Result<KeyPair> pair = GenerateKeyPair();
  EXPECT_TRUE(pair.ok());
  return pair.value_or(KeyPair());
}

struct ControllerMessage {
  Key node_public_key;
  std::string serial;
  std::string purpose;
  base::Bytes plain;
};

// The messages, encrypted by one run of the Python controller.
std::vector<base::Bytes> EncryptAsController(const std::vector<ControllerMessage>& messages) {
  std::string args;
  for (const ControllerMessage& m : messages) {
    args += m.node_public_key.Hex() + " " + m.serial + " " + m.purpose + " " +
            base::HexLower(m.plain) + " ";
  }
  testsupport::ShellResult python = testing::RunControllerEncrypt(args);
  EXPECT_EQ(python.exit_code, 0);
  std::vector<base::Bytes> encrypted;
  std::istringstream lines(python.output);
  for (std::string line; std::getline(lines, line);) encrypted.push_back(testing::HexToBytes(line));
  EXPECT_EQ(encrypted.size(), messages.size());
  encrypted.resize(messages.size());
  return encrypted;
}

class NodeCipherPythonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HavePythonCryptography()) {
      GTEST_SKIP() << "/usr/bin/python3 with the cryptography module is missing";
    }
  }
  testing::TempDir dir_;
};

TEST_F(NodeCipherPythonTest, DecryptsTheAdminKeyTheControllerSent) {
  const KeyPair identity = NewPair();
  const NodeCipher cipher("node-7", identity);
  base::Bytes admin_key(32);
  ASSERT_FALSE(RandomBytes(admin_key));
  base::Bytes longer(40, 3);
  longer[0] = 9;

  struct Case {
    const char* name;
    ControllerMessage message;
    std::string want_key_hex;  // empty: refused, with want_error
    std::string want_error;
  };
  const std::string auth_error = "cannot decrypt admin key: message authentication failed";
  const Case cases[] = {
      {"the admin key",
       {identity.PublicKey(), "node-7", "adminKey", admin_key},
       base::HexLower(admin_key),
       ""},
      {"longer plain text: the first 32 bytes",
       {identity.PublicKey(), "node-7", "adminKey", longer},
       base::HexLower(std::span(longer).first(32)),
       ""},
      {"shorter plain text",
       {identity.PublicKey(), "node-7", "adminKey", base::Bytes(31, 1)},
       "",
       "cannot decrypt admin key: admin key too short: 31 bytes"},
      {"for another serial",
       {identity.PublicKey(), "node-8", "adminKey", admin_key},
       "",
       auth_error},
      {"for another purpose",
       {identity.PublicKey(), "node-7", "wlanPassword", admin_key},
       "",
       auth_error},
      {"for another node",
       {NewPair().PublicKey(), "node-7", "adminKey", admin_key},
       "",
       auth_error},
  };
  std::vector<ControllerMessage> messages;
  for (const Case& c : cases) messages.push_back(c.message);
  const std::vector<base::Bytes> encrypted = EncryptAsController(messages);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    base::Result<Key> key = cipher.DecryptAdminKey(encrypted[i]);
    if (c.want_key_hex.empty()) {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(key.ok()) << key.error().Message();
      EXPECT_EQ(key->Hex(), c.want_key_hex);
    }
  }
}

TEST_F(NodeCipherPythonTest, UserOpensWhatTheNodeEncrypted) {
  const KeyPair identity = NewPair();
  const KeyPair user = NewPair();
  const NodeUserCipher cipher("node-7", identity, "ann@example.com", user.PublicKey());
  base::Result<base::Bytes> message = cipher.Encrypt(base::AsBytes("wifi secret"), "wlanPassword");
  ASSERT_TRUE(message.ok());
  testsupport::ShellResult python =
      testing::RunUserDecrypt(user.PrivateKey().Hex() + " " + identity.PublicKey().Hex() +
                              " node-7 ann@example.com wlanPassword " + base::HexLower(*message));
  ASSERT_EQ(python.exit_code, 0);
  EXPECT_EQ(python.output, "wifi secret\n");
}

TEST(NodeCipherTest, RejectsMalformedMessages) {
  const NodeCipher cipher("node-7", NewPair());
  struct Case {
    const char* name;
    base::Bytes message;
    std::string want;
  };
  base::Bytes low_order(60, 0);  // all-zero ephemeral key
  const Case cases[] = {
      {"43 bytes", base::Bytes(43, 1), "cannot decrypt admin key: message too short"},
      {"low-order ephemeral key", low_order,
       "cannot decrypt admin key: cannot derive shared secret: bad X25519 peer key: low order "
       "point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Key> key = cipher.DecryptAdminKey(c.message);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error().Message(), c.want);
  }
  EXPECT_TRUE(cipher.DecryptAdminKey(base::Bytes(43, 1)).error().Is(ErrMessageTooShort));

  const NodeCipher keyless("node-7", KeyPair());
  base::Result<Key> key = keyless.DecryptAdminKey(base::Bytes(60, 1));
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().Message(),
            "cannot decrypt admin key: cannot derive shared secret: invalid key pair");
}

TEST(NodeUserCipherTest, FreshNonceEachTimeAndBadUserKey) {
  const KeyPair user = NewPair();
  const NodeUserCipher cipher("node-7", NewPair(), "ann@example.com", user.PublicKey());
  base::Result<base::Bytes> first = cipher.Encrypt(base::AsBytes("x"), "wlanPassword");
  base::Result<base::Bytes> second = cipher.Encrypt(base::AsBytes("x"), "wlanPassword");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->size(), 12u + 1u + 16u);
  EXPECT_NE(*first, *second);

  const NodeUserCipher no_user_key("node-7", NewPair(), "ann@example.com", Key());
  base::Result<base::Bytes> refused = no_user_key.Encrypt(base::AsBytes("x"), "wlanPassword");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "cannot derive shared secret: bad X25519 peer key: low order point");
}

}  // namespace
}  // namespace cv::cryptography
