#include "pkg/transport/borrowed_packet.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>
#include <vector>

#include "pkg/transport/receiver.h"

namespace cv::transport {
namespace {

// A pool buffer that counts how often it was given back.
class FakeLentPacket final : public LentPacket {
 public:
  std::span<std::uint8_t> Bytes() override { return bytes; }
  std::size_t Capacity() const override { return bytes.size(); }
  void Release() override { ++releases; }

  std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};
  int releases = 0;
};

TEST(BorrowedPacketTest, ReleasedExactlyOnce) {
  FakeLentPacket lent;
  {
    BorrowedPacket packet(&lent);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet.Bytes().size(), 4u);
    EXPECT_EQ(packet.Capacity(), 4u);
    packet.Bytes()[0] = 9;  // receivers may write in place
    EXPECT_EQ(lent.bytes[0], 9);
    packet.Release();
    EXPECT_EQ(lent.releases, 1);
    packet.Release();
    EXPECT_FALSE(packet);
    EXPECT_TRUE(packet.Bytes().empty());
    EXPECT_EQ(packet.Capacity(), 0u);
  }
  EXPECT_EQ(lent.releases, 1);

  BorrowedPacket empty;
  empty.Release();
  EXPECT_TRUE(empty.Bytes().empty());
}

TEST(BorrowedPacketTest, DestructionReleases) {
  FakeLentPacket lent;
  { BorrowedPacket packet(&lent); }
  EXPECT_EQ(lent.releases, 1);
}

TEST(BorrowedPacketTest, MovesTransferTheLoan) {
  FakeLentPacket first;
  FakeLentPacket second;
  {
    BorrowedPacket a(&first);
    BorrowedPacket b(std::move(a));
    EXPECT_FALSE(a);  // NOLINT: checking the moved-from state
    EXPECT_EQ(b.Bytes().data(), first.bytes.data());

    BorrowedPacket c(&second);
    c = std::move(b);  // gives second back, takes over first
    EXPECT_EQ(second.releases, 1);
    EXPECT_EQ(first.releases, 0);

    BorrowedPacket& same = c;
    c = std::move(same);
    EXPECT_TRUE(c);
    EXPECT_EQ(first.releases, 0);
  }
  EXPECT_EQ(first.releases, 1);
  EXPECT_EQ(second.releases, 1);
}

TEST(BorrowedPacketTest, BatchReceiverOwnsPacketsOnEveryPath) {
  struct Case {
    const char* name;
    bool keep_first;
    bool fail;
  };
  const Case cases[] = {
      {"keeps one and succeeds", true, false},
      {"keeps one and fails", true, true},
      {"keeps none and fails", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<FakeLentPacket, 3> lent;
    std::vector<BorrowedPacket> kept;
    PacketBatchReceiver receiver = [&](std::span<RoutedPacket> packets) {
      if (c.keep_first) kept.push_back(std::move(packets[0].packet));
      return c.fail ? base::Error::New("receiver failed") : base::Error();
    };
    {
      std::vector<RoutedPacket> batch;
      for (FakeLentPacket& packet : lent) batch.push_back({BorrowedPacket(&packet), nullptr});
      base::Error err = receiver(batch);
      EXPECT_EQ(static_cast<bool>(err), c.fail);
      EXPECT_EQ(lent[0].releases, 0);  // nothing goes back during the call
    }
    // The slots left behind went back with the batch; the kept one is still lent.
    EXPECT_EQ(lent[0].releases, c.keep_first ? 0 : 1);
    EXPECT_EQ(lent[1].releases, 1);
    EXPECT_EQ(lent[2].releases, 1);
    kept.clear();
    EXPECT_EQ(lent[0].releases, 1);
  }
}

}  // namespace
}  // namespace cv::transport
