#include "pkg/connectivity/blake2s.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/connectivity/blake2s_paths.h"

namespace cv::connectivity {
namespace {

// OpenSSL's BLAKE2s-256, the independent derivation every path is held to.
Blake2sDigest OpenSSLDigest(std::string_view message) {
  Blake2sDigest digest{};
  unsigned int size = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = md != nullptr && ctx != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, message.data(), message.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest.data(), &size) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  EXPECT_TRUE(ok && size == digest.size());
  return digest;
}

// Every byte value, in an order that differs from block to block.
std::string Message(std::size_t length, std::uint32_t seed) {
  std::string message(length, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : message) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return message;
}

using Hash = std::function<bool(std::span<const std::string_view>, std::span<Blake2sDigest>)>;
struct Path {
  const char* name;
  Hash hash;
};
const std::vector<Path>& Paths() {
  static const std::vector<Path> paths = {
      {"one by one",
       [](auto messages, auto digests) {
         blake2s::HashOneByOne(messages, digests);
         return true;
       }},
      {"eight wide", blake2s::HashEightWide},
      {"chosen",
       [](auto messages, auto digests) {
         Blake2s256Each(messages, digests);
         return true;
       }},
  };
  return paths;
}

// Hashes the messages on each path and compares every digest with OpenSSL's.
void ExpectOpenSSLDigests(const std::vector<std::string>& messages, const std::string& what) {
  const std::vector<std::string_view> views(messages.begin(), messages.end());
  for (const Path& path : Paths()) {
    std::vector<Blake2sDigest> digests(messages.size());
    if (!path.hash(views, digests)) {
      std::cout << path.name << ": not on this CPU\n";
      continue;
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(digests[i], OpenSSLDigest(messages[i]))
          << path.name << ", " << what << ", message " << i << " of " << messages[i].size()
          << " bytes";
    }
  }
}

TEST(Blake2sTest, TheVectorOfAbc) {
  const Blake2sDigest want = {0x50, 0x8C, 0x5E, 0x8C, 0x32, 0x7C, 0x14, 0xE2, 0xE1, 0xA7, 0x2B,
                              0xA3, 0x4E, 0xEB, 0x45, 0x2F, 0x37, 0x45, 0x8B, 0x20, 0x9E, 0xD6,
                              0x3A, 0x29, 0x4D, 0x99, 0x9B, 0x4C, 0x86, 0x67, 0x59, 0x82};
  EXPECT_EQ(Blake2s256("abc"), want);
  ExpectOpenSSLDigests({"abc"}, "abc");
}

// Lengths around the block size and its multiples, alone and as a batch of equal lengths.
TEST(Blake2sTest, LengthsMatchOpenSSL) {
  for (std::size_t length : {0, 1, 55, 63, 64, 65, 127, 128, 129, 500, 1000, 2000}) {
    const std::string message = Message(length, static_cast<std::uint32_t>(length));
    EXPECT_EQ(Blake2s256(message), OpenSSLDigest(message)) << length << " bytes";
    ExpectOpenSSLDigests({message}, "alone");
    ExpectOpenSSLDigests(std::vector<std::string>(9, message), "nine equal");
  }
}

// Batches of 1 to 17 messages of mixed lengths: lanes finish at different blocks, take the next
// message waiting, or stay idle to the end.
TEST(Blake2sTest, MixedBatchesMatchOpenSSL) {
  constexpr std::size_t kLengths[] = {500, 0, 129, 64, 1000, 1, 65, 2000, 63, 128, 55, 127};
  for (std::size_t count = 1; count <= 17; ++count) {
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t length = kLengths[(i * 5 + count) % std::size(kLengths)];
      messages.push_back(Message(length, static_cast<std::uint32_t>(count * 100 + i)));
    }
    ExpectOpenSSLDigests(messages, std::to_string(count) + " mixed");
  }
}

}  // namespace
}  // namespace cv::connectivity
