// ServeUDP's reading threads: more start while whole batches wait, never beyond the limit, and
// the added ones end when idle while the serving one keeps reading.
#include "pkg/runtime/component/dns/serve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/dnsmsg/codec.h"
#include "pkg/runtime/component/dns/dns_testing.h"
#include "pkg/runtime/component/dns/fake_stack_testing.h"

namespace cv::component::dns {
namespace {

using testing::AwaitLocked;
using testing::Bytes;

const base::AddrPort kLocal = base::MustParseAddrPort("100.100.0.53:53");
const base::AddrPort kClient = base::MustParseAddrPort("100.64.0.7:5353");

// Hands out delivered batches whole and counts the readers inside ReadBatchFrom.
class BatchConn final : public platstack::PacketConn {
 public:
  base::Result<platstack::Datagram> ReadFrom(const base::Context&,
                                             std::span<std::uint8_t>) override {
    return base::ErrNetClosed;  // ServeUDP reads batches only
  }
  base::Error ReadBatchFrom(const base::Context& ctx, std::vector<platstack::OwnedDatagram>& out,
                            std::size_t max) override {
    base::DoneRegistration wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    peak_ = std::max(peak_, ++inside_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || ctx.Done() || !batches_.empty(); });
    --inside_;
    cv_.notify_all();
    if (!batches_.empty()) {
      std::vector<platstack::OwnedDatagram>& batch = batches_.front();
      const std::size_t n = std::min(max, batch.size());
      std::move(batch.begin(), batch.begin() + n, std::back_inserter(out));
      batch.erase(batch.begin(), batch.begin() + n);
      if (batch.empty()) batches_.pop_front();
      return {};
    }
    return closed_ ? base::ErrNetClosed : ctx.Err();
  }
  base::Result<std::size_t> WriteTo(const base::Context&, std::span<const std::uint8_t> data,
                                    const base::AddrPort&) override {
    return data.size();
  }
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::AddrPort LocalAddr() const override { return kLocal; }

  void Deliver(std::size_t batches, std::size_t datagrams_each) {
    const Bytes query = *dnsmsg::Pack(testing::Query("a.example."));
    std::lock_guard lock(mu_);
    for (std::size_t b = 0; b < batches; ++b) {
      batches_.emplace_back(datagrams_each, platstack::OwnedDatagram{query, kClient});
    }
    cv_.notify_all();
  }
  // Waits until everything delivered has been taken and exactly n readers wait.
  bool AwaitDrainedWithReaders(std::size_t n) {
    std::unique_lock lock(mu_);
    return AwaitLocked(lock, cv_, [&] { return batches_.empty() && inside_ == n; });
  }
  std::size_t Peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<platstack::OwnedDatagram>> batches_;
  std::size_t inside_ = 0;
  std::size_t peak_ = 0;
  bool closed_ = false;
};

TEST(ServeUDPTest, ReadersGrowWithWholeBatchesUpToTheLimitAndAddedOnesEndWhenIdle) {
  struct Case {
    const char* name;
    base::Duration reader_idle;
    std::size_t readers_left;  // waiting once the backlog is gone
  };
  constexpr std::size_t kReaders = 3;
  const Case cases[] = {
      {"busy readers stay", std::chrono::hours(1), kReaders},
      {"idle readers end", base::Duration::zero(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchConn conn;
    HandlerPool pool(1, 128);
    std::mutex mu;
    std::condition_variable answered_cv;
    std::size_t answered = 0;
    const ImmediateQueryHandler immediate = [&](ResponseWriter&, const dnsmsg::Message&) {
      std::lock_guard lock(mu);
      ++answered;
      answered_cv.notify_all();
      return true;
    };
    auto await_answered = [&](std::size_t n) {
      std::unique_lock lock(mu);
      return AwaitLocked(lock, answered_cv, [&] { return answered == n; });
    };
    const QueryHandler handler = [](const base::Context&, ResponseWriter&, const dnsmsg::Message&) {
    };
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread serving([&, ctx = ctx] {
      ServeUDP(ctx, conn, handler, immediate, logging::Logger(), pool, kReaders, c.reader_idle);
    });

    conn.Deliver(1, kUDPReadBatch - 1);  // a batch with room left adds no reader
    ASSERT_TRUE(await_answered(kUDPReadBatch - 1));
    ASSERT_TRUE(conn.AwaitDrainedWithReaders(1));
    EXPECT_EQ(conn.Peak(), 1u);

    conn.Deliver(10, kUDPReadBatch);
    ASSERT_TRUE(await_answered(11 * kUDPReadBatch - 1));
    ASSERT_TRUE(conn.AwaitDrainedWithReaders(c.readers_left));
    EXPECT_LE(conn.Peak(), kReaders);

    cancel();
    serving.join();
    pool.Close();
  }
}

}  // namespace
}  // namespace cv::component::dns
