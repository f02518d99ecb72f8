#include "wireguard/device/uapi_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::wireguard::device {
namespace {

std::string Text(const GetBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.bytes().data()), buffer.bytes().size());
}

TEST(GetBufferTest, KeyLinesAreLowerCaseHexAndBufferGrows) {
  GetBuffer buffer;
  KeyBytes key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xf0 + i);
  buffer.AppendKeyLine("public_key", key);
  const std::string want_key =
      "public_key=f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"
      "000102030405060708090a0b0c0d0e0f\n";
  EXPECT_EQ(Text(buffer), want_key);

  const std::string filler(5000, 'x');
  buffer.Append(filler);
  EXPECT_EQ(Text(buffer), want_key + filler);
  buffer.Reset();
  EXPECT_EQ(Text(buffer), "");
}

TEST(GetBufferPoolTest, LeasesComeBackEmptyAndIdleBuffersAreBounded) {
  GetBufferPool pool;
  const GetBuffer* first = nullptr;
  {
    auto lease = pool.Get();
    first = lease.get();
    lease->Append("private_key=secret\n");
  }
  EXPECT_EQ(pool.IdleCount(), 1u);
  {
    auto lease = pool.Get();
    EXPECT_EQ(lease.get(), first);
    EXPECT_TRUE(lease->bytes().empty());
  }
  std::vector<GetBufferPool::Lease> many;
  for (int i = 0; i < 20; ++i) many.push_back(pool.Get());
  many.clear();
  EXPECT_EQ(pool.IdleCount(), 8u);
}

TEST(ParseDecimalTest, AcceptsOnlyPlainDecimalUpToMax) {
  struct Case {
    std::string name;
    std::string input;
    std::uint64_t max;
    bool ok;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"zero", "0", 65535, true, 0},
      {"max", "65535", 65535, true, 65535},
      {"over max", "65536", 65535, false, 0},
      {"u32 max", "4294967295", 4294967295u, true, 4294967295u},
      {"over u64", "99999999999999999999", 4294967295u, false, 0},
      {"empty", "", 65535, false, 0},
      {"sign", "-1", 65535, false, 0},
      {"plus", "+1", 65535, false, 0},
      {"space", " 1", 65535, false, 0},
      {"trailing garbage", "12a", 65535, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDecimal(c.input, c.max);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().Message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(RedactUAPILineTest, HidesKeyMaterialOnly) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"private key", "private_key=abcd\n", "private_key=(redacted)\n"},
      {"preshared key", "preshared_key=abcd", "preshared_key=(redacted)"},
      {"public key kept", "public_key=abcd\n", "public_key=abcd\n"},
      {"inside other text", "xx preshared_key=abcd yy\n", "xx preshared_key=(redacted)\n"},
      {"two lines", "private_key=a\npreshared_key=b\n",
       "private_key=(redacted)\npreshared_key=(redacted)\n"},
      {"no secret", "get=2\n", "get=2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactUAPILine(c.input), c.want);
  }
}

}  // namespace
}  // namespace cv::wireguard::device
