#include "pkg/ice/mux.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/io_errors.h"
#include "pkg/fsm/strand_loop_testing.h"
#include "pkg/stun/attributes.h"

namespace cv::ice {
namespace {

using Bytes = std::vector<std::uint8_t>;

const base::AddrPort kA = base::MustParseAddrPort("192.0.2.1:1000");
const base::AddrPort kB = base::MustParseAddrPort("192.0.2.2:2000");
const base::AddrPort kX = base::MustParseAddrPort("192.0.2.66:6666");
const base::AddrPort kAMapped = base::MustParseAddrPort("[::ffff:192.0.2.1]:1000");

// A socket fed by the test: each ReadBatch hands out what was queued, up to the batch.
class FakeConn : public NetConn {
 public:
  struct Datagram {
    Bytes bytes;
    base::AddrPort from;
  };
  base::Result<std::size_t> ReadBatch(std::span<ReceivedPacket*> packets) override {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    while (n < packets.size() && !queued.empty()) {
      Datagram& d = queued.front();
      std::copy(d.bytes.begin(), d.bytes.end(), packets[n]->Storage().begin());
      packets[n]->SetReceived(d.bytes.size(), d.from);
      queued.pop_front();
      ++n;
    }
    return n;
  }
  void WaitReadable(ReadyFn ready) override {
    std::lock_guard lock(mu);
    ++waits;
    last_wait = std::move(ready);
  }
  int File() const override { return file; }
  base::Result<std::size_t> WriteTo(std::span<const std::uint8_t> bytes,
                                    const base::AddrPort&) override {
    std::lock_guard lock(mu);
    written.emplace_back(bytes.begin(), bytes.end());
    return bytes.size();
  }
  std::pair<std::size_t, base::Error> WriteBatchTo(
      std::span<const std::span<const std::uint8_t>> bufs, const base::AddrPort&) override {
    return {bufs.size(), {}};
  }
  base::Error Close() override { return {}; }
  std::uint64_t Truncated() const override { return 0; }
  // What a batch left queued counts as read ahead, as a coalesced datagram's rest would.
  bool Holding() const override {
    std::lock_guard lock(mu);
    return !queued.empty();
  }

  void Queue(Bytes bytes, const base::AddrPort& from) {
    std::lock_guard lock(mu);
    queued.push_back({std::move(bytes), from});
  }

  mutable std::mutex mu;
  std::deque<Datagram> queued;
  std::vector<Bytes> written;
  int waits = 0;
  ReadyFn last_wait;
  int file = -1;
};

// A read host that takes or refuses sources and records them.
struct FakeHost final : transport::ReadHost {
  bool Attach(std::shared_ptr<transport::ReadSource> source) override {
    if (!accept) return false;
    attached.push_back(std::move(source));
    return true;
  }
  void Detach(const transport::ReadSource* source) override {
    std::erase_if(attached, [source](const auto& s) { return s.get() == source; });
    ++detached;
  }
  bool accept = true;
  std::vector<std::shared_ptr<transport::ReadSource>> attached;
  int detached = 0;
};

Bytes User(std::uint8_t tag) { return Bytes(64, tag); }

// Records what each delivery held (the first byte of each datagram).
struct Recorder {
  std::vector<std::vector<std::uint8_t>> calls;
  base::Error fail;
  transport::PacketBatchReceiver Receiver() {
    return [this](std::span<transport::RoutedPacket> packets) {
      std::vector<std::uint8_t> tags;
      for (auto& p : packets) tags.push_back(p.packet.Bytes()[0]);
      calls.push_back(tags);
      return fail;
    };
  }
};

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mux = MuxDefault::New(conn_, 1280, stun::DefaultTiming, {}, strand_);
    ASSERT_TRUE(mux.ok());
    mux_ = *mux;
  }
  void TearDown() override { EXPECT_FALSE(mux_->Close()); }

  std::shared_ptr<FakeConn> conn_ = std::make_shared<FakeConn>();
  std::shared_ptr<fsm::testing::ManualStrand> strand_ =
      std::make_shared<fsm::testing::ManualStrand>();
  std::shared_ptr<MuxDefault> mux_;
};

TEST_F(MuxTest, AReadHostTakesTheSocketAndGivesItBack) {
  Recorder a;
  ASSERT_FALSE(mux_->RegisterPacketReceiverByRemoteAddr(kA, {a.Receiver(), 0}));
  ASSERT_EQ(conn_->waits, 1);  // the executor reader, armed at creation
  auto host = std::make_shared<FakeHost>();
  mux_->SetReadHost(host);
  EXPECT_TRUE(host->attached.empty()) << "a socket without a file was attached";
  EXPECT_EQ(conn_->waits, 1);

  conn_->file = 42;
  mux_->SetReadHost(host);
  ASSERT_EQ(host->attached.size(), 1u);
  EXPECT_EQ(host->attached[0]->File(), 42);
  conn_->Queue(User(1), kA);
  (*conn_->last_wait)({});  // the executor's wait ends: the host reads now
  EXPECT_TRUE(a.calls.empty());
  EXPECT_EQ(conn_->waits, 1) << "the executor reader was armed beside the host";
  host->attached[0]->ReadReady();
  EXPECT_EQ(a.calls, (std::vector<std::vector<std::uint8_t>>{{1}}));

  mux_->SetReadHost(nullptr);
  EXPECT_TRUE(host->attached.empty());
  EXPECT_EQ(conn_->waits, 2);
  conn_->Queue(User(2), kA);
  (*conn_->last_wait)({});
  EXPECT_EQ(a.calls.size(), 2u);
  EXPECT_EQ(conn_->waits, 3);

  auto refusing = std::make_shared<FakeHost>();
  refusing->accept = false;
  mux_->SetReadHost(refusing);
  EXPECT_EQ(conn_->waits, 3);  // still armed: the executor reads on
  mux_->SetReadHost(host);
  ASSERT_EQ(host->attached.size(), 1u);
  const int detached = host->detached;
  EXPECT_FALSE(mux_->Close());
  EXPECT_EQ(host->detached, detached + 1) << "a closed socket stayed with its host";
  EXPECT_TRUE(host->attached.empty());
}

TEST_F(MuxTest, AWaitEndedByAHostThatCameAndWentIsArmedAgainAtOnce) {
  Recorder a;
  ASSERT_FALSE(mux_->RegisterPacketReceiverByRemoteAddr(kA, {a.Receiver(), 0}));
  conn_->file = 42;
  auto host = std::make_shared<FakeHost>();
  const int timers = strand_->Armed();
  ASSERT_EQ(conn_->waits, 1);
  mux_->SetReadHost(host);  // pauses the executor's waits: the outstanding one ends in error
  mux_->SetReadHost(nullptr);
  EXPECT_EQ(conn_->waits, 1);
  (*conn_->last_wait)(base::Error::New("Operation canceled"));
  EXPECT_EQ(conn_->waits, 2) << "the reader waited out the retry pause";
  EXPECT_EQ(strand_->Armed(), timers);
  conn_->Queue(User(1), kA);
  (*conn_->last_wait)({});
  EXPECT_EQ(a.calls, (std::vector<std::vector<std::uint8_t>>{{1}}));
  ASSERT_EQ(conn_->waits, 3);

  // A wait that fails by itself still pauses the reader.
  (*conn_->last_wait)(base::Error::New("Bad file descriptor"));
  EXPECT_EQ(conn_->waits, 3);
  EXPECT_EQ(strand_->Armed(), timers + 1);
  strand_->Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(conn_->waits, 4);
}

TEST_F(MuxTest, AHostReadsAgainWhileTheSocketHoldsDatagramsBack) {
  Recorder a;
  ASSERT_FALSE(mux_->RegisterPacketReceiverByRemoteAddr(kA, {a.Receiver(), 0}));
  conn_->file = 42;
  auto host = std::make_shared<FakeHost>();
  mux_->SetReadHost(host);
  ASSERT_EQ(host->attached.size(), 1u);
  for (int i = 0; i < 200; ++i) conn_->Queue(User(static_cast<std::uint8_t>(i)), kA);
  EXPECT_TRUE(host->attached[0]->ReadReady()) << "a read that left 72 datagrams held none";
  ASSERT_EQ(a.calls.size(), 1u);
  EXPECT_EQ(a.calls[0].size(), 128u);
  EXPECT_FALSE(host->attached[0]->ReadReady());
  ASSERT_EQ(a.calls.size(), 2u);
  EXPECT_EQ(a.calls[1].size(), 72u);
  EXPECT_EQ(a.calls[1].front(), 128);

  conn_->Queue(User(1), kA);
  const std::shared_ptr<transport::ReadSource> source = host->attached[0];
  ASSERT_FALSE(mux_->Close());
  EXPECT_FALSE(source->ReadReady()) << "a closed mux asked to be read again";
  EXPECT_EQ(a.calls.size(), 2u);
}

TEST_F(MuxTest, AClosedMuxNeverReadsItsSocketAgain) {
  conn_->Queue(User(1), kA);
  ASSERT_FALSE(mux_->Close());
  EXPECT_TRUE(mux_->ReadOnce().Is(base::ErrNetClosed));
  EXPECT_EQ(conn_->queued.size(), 1u) << "a read after close took a datagram";
}

TEST_F(MuxTest, RunsGoToTheirReceiversAndStrangersCostOnlyThemselves) {
  Recorder a, b;
  ASSERT_FALSE(mux_->RegisterPacketReceiverByRemoteAddr(kA, {a.Receiver(), 0}));
  ASSERT_FALSE(mux_->RegisterPacketReceiverByRemoteAddr(kB, {b.Receiver(), 0}));
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, base::AddrPort>> run;
    std::vector<std::vector<std::uint8_t>> want_a;
    std::vector<std::vector<std::uint8_t>> want_b;
  };
  const Case cases[] = {
      {"A1 A2 B1 A3", {{1, kA}, {2, kA}, {11, kB}, {3, kA}}, {{1, 2}, {3}}, {{11}}},
      {"A1 X1 A2", {{1, kA}, {99, kX}, {2, kA}}, {{1, 2}}, {}},
      {"X1 A1 B1", {{99, kX}, {1, kA}, {11, kB}}, {{1}}, {{11}}},
      {"X1 X2 A1 A2", {{99, kX}, {98, kX}, {1, kA}, {2, kA}}, {{1, 2}}, {}},
      {"A1 B1 B2 A2 A3",
       {{1, kA}, {11, kB}, {12, kB}, {2, kA}, {3, kA}},
       {{1}, {2, 3}},
       {{11, 12}}},
      {"A1 mapped A2 A3", {{1, kA}, {2, kAMapped}, {3, kA}}, {{1, 2, 3}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.calls.clear();
    b.calls.clear();
    for (const auto& [tag, from] : c.run) conn_->Queue(User(tag), from);
    EXPECT_FALSE(mux_->ReadOnce());
    EXPECT_EQ(a.calls, c.want_a);
    EXPECT_EQ(b.calls, c.want_b);
    EXPECT_EQ(mux_->PacketsLent(), 0u);
  }
}

TEST_F(MuxTest, SendersSharingAReceiverIdShareItsCalls) {
  Recorder a, b;
  ASSERT_FALSE(mux_->RegisterPacketReceiverByRemoteAddr(kA, {a.Receiver(), 7}));
  ASSERT_FALSE(mux_->RegisterPacketReceiverByRemoteAddr(kX, {a.Receiver(), 7}));
  ASSERT_FALSE(mux_->RegisterPacketReceiverByRemoteAddr(kB, {b.Receiver(), 8}));
  for (auto [tag, from] : {std::pair{1, kA}, {2, kX}, {3, kA}, {11, kB}, {4, kX}}) {
    conn_->Queue(User(static_cast<std::uint8_t>(tag)), from);
  }
  EXPECT_FALSE(mux_->ReadOnce());
  EXPECT_EQ(a.calls, (std::vector<std::vector<std::uint8_t>>{{1, 2, 3}, {4}}));
  EXPECT_EQ(b.calls, (std::vector<std::vector<std::uint8_t>>{{11}}));
  EXPECT_EQ(mux_->PacketsLent(), 0u);
}

TEST_F(MuxTest, AFailingReceiverCostsOnlyItsBatch) {
  Recorder a, b;
  a.fail = base::Error::New("full");
  ASSERT_FALSE(mux_->RegisterPacketReceiverByRemoteAddr(kA, {a.Receiver(), 0}));
  ASSERT_FALSE(mux_->RegisterPacketReceiverByRemoteAddr(kB, {b.Receiver(), 0}));
  conn_->Queue(User(1), kA);
  conn_->Queue(User(11), kB);
  conn_->Queue(User(2), kA);
  EXPECT_FALSE(mux_->ReadOnce());
  EXPECT_EQ(a.calls, (std::vector<std::vector<std::uint8_t>>{{1}, {2}}));
  EXPECT_EQ(b.calls, (std::vector<std::vector<std::uint8_t>>{{11}}));
}

TEST_F(MuxTest, OnlyRealSTUNIsTakenForSTUN) {
  Recorder a;
  ASSERT_FALSE(mux_->RegisterPacketReceiverByRemoteAddr(kA, {a.Receiver(), 0}));
  // A WireGuard data datagram whose receiver index bytes read as the magic cookie.
  Bytes wg(96, 0x04);
  wg[1] = wg[2] = wg[3] = 0;
  wg[4] = 0x21, wg[5] = 0x12, wg[6] = 0xa4, wg[7] = 0x42;
  Bytes short19(19, 0x07);
  short19[4] = 0x21, short19[5] = 0x12, short19[6] = 0xa4, short19[7] = 0x42;
  Bytes header20(20, 0);
  header20[4] = 0x21, header20[5] = 0x12, header20[6] = 0xa4, header20[7] = 0x42;
  conn_->Queue(wg, kA);
  conn_->Queue(short19, kA);
  conn_->Queue(header20, kA);
  EXPECT_FALSE(mux_->ReadOnce());
  EXPECT_EQ(a.calls, (std::vector<std::vector<std::uint8_t>>{{0x04, 0x07}}));
}

TEST_F(MuxTest, STUNEdgeCases) {
  int answered = 0;
  auto request = stun::Message::New(stun::kBindingRequest);
  ASSERT_TRUE(request.ok());
  ASSERT_FALSE(mux_->WriteSTUNTo(*request, kX, [&](const stun::Message&, const base::AddrPort&) {
    ++answered;
    return base::Error();
  }));
  stun::Message response = stun::Message::WithTransactionID(stun::kBindingSuccess, request->ID());
  ASSERT_FALSE(response.AddFingerprint());
  const Bytes raw(response.Raw().begin(), response.Raw().end());
  conn_->Queue(raw, kX);
  conn_->Queue(raw, kX);  // a second answer finds no transaction
  EXPECT_FALSE(mux_->ReadOnce());
  EXPECT_EQ(answered, 1);

  std::vector<std::string> seen;
  ASSERT_FALSE(
      mux_->RegisterSTUNServerByUfrag("local", [&](const stun::Message& m, const base::AddrPort&) {
        seen.push_back(*stun::GetUsername(m));
        return base::Error();
      }));
  EXPECT_TRUE(mux_->RegisterSTUNServerByUfrag("local", {}));
  for (const char* user : {"local:remote", "abc", "other:remote", ":remote"}) {
    stun::Message m = stun::Message::WithTransactionID(stun::kBindingRequest, {});
    ASSERT_FALSE(m.AddUsername(user));
    conn_->Queue(Bytes(m.Raw().begin(), m.Raw().end()), kX);
  }
  EXPECT_FALSE(mux_->ReadOnce());
  EXPECT_EQ(seen, std::vector<std::string>{"local:remote"});
}

TEST_F(MuxTest, TransactionsExpireAndAFailedWriteOpensNone) {
  auto request = stun::Message::New(stun::kBindingRequest);
  int answered = 0;
  ASSERT_FALSE(mux_->WriteSTUNTo(*request, kX, [&](const stun::Message&, const base::AddrPort&) {
    ++answered;
    return base::Error();
  }));
  strand_->Advance(std::chrono::seconds(17));
  stun::Message response = stun::Message::WithTransactionID(stun::kBindingSuccess, request->ID());
  conn_->Queue(Bytes(response.Raw().begin(), response.Raw().end()), kX);
  EXPECT_FALSE(mux_->ReadOnce());
  EXPECT_EQ(answered, 0);
}

TEST_F(MuxTest, RegistrationsKeepTheFirstOwner) {
  Recorder a, b;
  ASSERT_FALSE(mux_->RegisterPacketReceiverByRemoteAddr(kA, {a.Receiver(), 0}));
  base::Error dup = mux_->RegisterPacketReceiverByRemoteAddr(
      base::MustParseAddrPort("[::ffff:192.0.2.1]:1000"), {b.Receiver(), 0});
  ASSERT_TRUE(dup);
  EXPECT_NE(dup.Message().find("user reader for remote address 192.0.2.1:1000 already exists"),
            std::string::npos);
  conn_->Queue(User(1), kA);
  EXPECT_FALSE(mux_->ReadOnce());
  EXPECT_EQ(a.calls.size(), 1u);
  EXPECT_TRUE(b.calls.empty());
  EXPECT_FALSE(mux_->UnregisterReceiverByRemoteAddr(kA));
  EXPECT_EQ(mux_->UnregisterReceiverByRemoteAddr(kA).Message(), "user reader does not exist");
}

TEST(PacketBufferSizeTest, AWholeDatagramFits) {
  struct Case {
    int mtu;
    std::size_t want;
  };
  const Case cases[] = {{1280, 2048}, {1420, 2048}, {2016, 2048}, {2017, 4096},
                        {2048, 4096}, {0, 2048},    {9000, 16384}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtu);
    EXPECT_EQ(PacketBufferSize(c.mtu), c.want);
  }
}

TEST_F(MuxTest, DoubleCloseReturns) {
  EXPECT_FALSE(mux_->Close());
  EXPECT_FALSE(mux_->Close());
}

// Several senders flood mixed STUN and user datagrams at receivers that keep, release or fail
// while other threads register and unregister; every buffer must come back exactly once.
TEST_F(MuxTest, FloodReturnsEveryBuffer) {
  std::mutex kept_mu;
  std::vector<transport::BorrowedPacket> kept;
  std::atomic<int> delivered{0};
  auto keeper = [&](std::span<transport::RoutedPacket> packets) {
    std::lock_guard lock(kept_mu);
    for (auto& p : packets) {
      delivered += static_cast<int>(p.packet.Bytes().size());
      kept.push_back(std::move(p.packet));
    }
    return base::Error();
  };
  auto dropper = [&](std::span<transport::RoutedPacket> packets) {
    for (auto& p : packets) p.packet.Release();
    return base::Error();
  };
  auto failer = [&](std::span<transport::RoutedPacket>) { return base::Error::New("no"); };
  ASSERT_FALSE(mux_->RegisterPacketReceiverByRemoteAddr(kA, {keeper, 0}));
  ASSERT_FALSE(mux_->RegisterPacketReceiverByRemoteAddr(kB, {dropper, 0}));
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      mux_->RegisterPacketReceiverByRemoteAddr(kX, {failer, 0}).IgnoreError();  // may exist
      mux_->UnregisterReceiverByRemoteAddr(kX).IgnoreError();                   // may be gone
    }
  });
  std::thread releaser([&] {
    while (!stop) {
      std::lock_guard lock(kept_mu);
      kept.clear();
    }
  });
  stun::Message stun_msg = stun::Message::WithTransactionID(stun::kBindingSuccess, {});
  ASSERT_FALSE(stun_msg.AddFingerprint());
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 128; ++i) {
      const base::AddrPort& from = i % 3 == 0 ? kA : i % 3 == 1 ? kB : kX;
      if (i % 7 == 0) {
        conn_->Queue(Bytes(stun_msg.Raw().begin(), stun_msg.Raw().end()), from);
      } else {
        conn_->Queue(User(static_cast<std::uint8_t>(i)), from);
      }
    }
    EXPECT_FALSE(mux_->ReadOnce());
  }
  stop = true;
  churn.join();
  releaser.join();
  kept.clear();
  EXPECT_GT(delivered.load(), 0);
  EXPECT_EQ(mux_->PacketsLent(), 0u);
}

}  // namespace
}  // namespace cv::ice
