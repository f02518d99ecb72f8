#include "wireguard/device/cookie.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "base/mutex.h"

namespace cv::wireguard::device {

class CookieTestPeer {
 public:
  // Moves the time the secret was drawn, or the cookie received, into the past.
  static void AgeSecret(CookieChecker& checker, Clock::duration by) {
    base::MutexLock lock(checker.mutex);
    *checker.mac2.secret_set -= by;
  }
  static void AgeCookie(CookieGenerator& generator, Clock::duration by) {
    base::MutexLock lock(generator.mutex);
    *generator.mac2.cookie_set -= by;
  }
};

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kSource = {192, 0, 2, 1, 0xca, 0x6c};

// A device's checker and its peer's generator for that device, like the two ends of a link.
struct Link {
  Link() {
    const NoisePublicKey device_key = NewPrivateKey().value().PublicKey();
    checker.Init(device_key);
    generator.Init(device_key);
  }

  // A fresh handshake-sized message with its MACs added, as the sender would send it.
  Bytes Send(std::uint8_t fill) {
    Bytes msg(kMessageInitiationSize, fill);
    std::fill(msg.end() - 32, msg.end(), 0);
    generator.AddMacs(msg);
    return msg;
  }

  // The cookie reply the device sends for msg under load, as the peer receives it.
  MessageCookieReply Reply(const Bytes& msg, const Bytes& source = kSource) {
    auto reply = checker.CreateReply(msg, 77, source);
    EXPECT_TRUE(reply.ok());
    MessageCookieReply received;
    EXPECT_TRUE(received.Unmarshal(reply->Marshal()));
    return received;
  }

  CookieChecker checker;
  CookieGenerator generator;
};

bool Mac2IsZero(const Bytes& msg) {
  return std::all_of(msg.end() - 16, msg.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(CookieTest, Mac1) {
  Link link;
  Bytes msg = link.Send(1);
  EXPECT_TRUE(link.checker.CheckMAC1(msg));
  EXPECT_TRUE(Mac2IsZero(msg));

  struct Case {
    const char* name;
    std::size_t flip;
  };
  for (const Case& c : {Case{"body", 5}, Case{"mac1", kMessageInitiationSize - 20}}) {
    SCOPED_TRACE(c.name);
    Bytes spoiled = msg;
    spoiled[c.flip] ^= 1;
    EXPECT_FALSE(link.checker.CheckMAC1(spoiled));
  }
  // MAC2 is outside MAC1's reach.
  Bytes with_mac2 = msg;
  with_mac2.back() ^= 1;
  EXPECT_TRUE(link.checker.CheckMAC1(with_mac2));

  Link other;
  EXPECT_FALSE(other.checker.CheckMAC1(msg));
  EXPECT_FALSE(link.checker.CheckMAC1(Bytes(31)));
}

TEST(CookieTest, CookieReplyUnderLoadThenMac2Accepted) {
  Link link;
  const Bytes first = link.Send(1);
  // No secret drawn yet: every MAC2 fails, so the message is answered with a cookie reply.
  EXPECT_FALSE(link.checker.CheckMAC2(first, kSource));
  const MessageCookieReply reply = link.Reply(first);
  EXPECT_EQ(reply.Type, kMessageCookieReplyType);
  EXPECT_EQ(reply.Receiver, 77u);
  ASSERT_TRUE(link.generator.ConsumeReply(reply));

  const Bytes second = link.Send(2);
  EXPECT_FALSE(Mac2IsZero(second));
  EXPECT_TRUE(link.checker.CheckMAC1(second));
  EXPECT_TRUE(link.checker.CheckMAC2(second, kSource));
  EXPECT_FALSE(link.checker.CheckMAC2(second, Bytes{192, 0, 2, 2, 0xca, 0x6c}));
  Bytes spoiled = second;
  spoiled[10] ^= 1;
  EXPECT_FALSE(link.checker.CheckMAC2(spoiled, kSource));
}

TEST(CookieTest, ReplyDecryptsOnlyAgainstTheLastMac1) {
  Link link;
  const Bytes older = link.Send(1);
  const MessageCookieReply reply_to_older = link.Reply(older);
  const Bytes newer = link.Send(2);
  EXPECT_FALSE(link.generator.ConsumeReply(reply_to_older));
  EXPECT_TRUE(Mac2IsZero(link.Send(3)));

  MessageCookieReply reply = link.Reply(link.Send(4));
  reply.Cookie[0] ^= 1;
  EXPECT_FALSE(link.generator.ConsumeReply(reply));

  CookieGenerator never_sent;
  never_sent.Init(NoisePublicKey{});
  EXPECT_FALSE(never_sent.ConsumeReply(link.Reply(newer)));
}

TEST(CookieTest, CookieAndSecretExpire) {
  Link link;
  ASSERT_TRUE(link.generator.ConsumeReply(link.Reply(link.Send(1))));
  CookieTestPeer::AgeCookie(link.generator, kCookieRefreshTime - std::chrono::seconds(1));
  EXPECT_FALSE(Mac2IsZero(link.Send(2)));
  CookieTestPeer::AgeCookie(link.generator, std::chrono::seconds(2));
  EXPECT_TRUE(Mac2IsZero(link.Send(3)));

  // A secret older than 120 s fails every MAC2 and is replaced by the next reply.
  ASSERT_TRUE(link.generator.ConsumeReply(link.Reply(link.Send(4))));
  const Bytes msg = link.Send(5);
  ASSERT_TRUE(link.checker.CheckMAC2(msg, kSource));
  CookieTestPeer::AgeSecret(link.checker, kCookieRefreshTime + std::chrono::seconds(1));
  EXPECT_FALSE(link.checker.CheckMAC2(msg, kSource));
  ASSERT_TRUE(link.generator.ConsumeReply(link.Reply(link.Send(6))));
  const Bytes fresh = link.Send(7);
  EXPECT_TRUE(link.checker.CheckMAC2(fresh, kSource));
  EXPECT_FALSE(link.checker.CheckMAC2(msg, kSource));  // made with the old secret's cookie
}

TEST(CookieTest, InitForgetsTheSecret) {
  Link link;
  ASSERT_TRUE(link.generator.ConsumeReply(link.Reply(link.Send(1))));
  const Bytes msg = link.Send(2);
  ASSERT_TRUE(link.checker.CheckMAC2(msg, kSource));
  const NoisePublicKey new_key = NewPrivateKey().value().PublicKey();
  link.checker.Init(new_key);
  EXPECT_FALSE(link.checker.CheckMAC2(msg, kSource));
  link.generator.Init(new_key);
  EXPECT_TRUE(Mac2IsZero(link.Send(3)));
}

}  // namespace
}  // namespace cv::wireguard::device
