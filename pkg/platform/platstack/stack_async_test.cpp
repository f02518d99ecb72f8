// The asynchronous forms of the stack's TCP sockets, end to end: the stack's dials reach its own
// listener through a loopback of its outbound packets. Completions are awaited without time
// limits of their own; contexts are ended by hand.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/platstack/async.h"
#include "pkg/platform/platstack/stack.h"
#include "pkg/platform/platstack/stack_testing.h"

namespace cv::platstack {
namespace {

namespace asio = boost::asio;
using plattun::kDirectionInbound;
using plattun::kDirectionOutbound;

// Dials from 100.64.0.5 to the peer 100.64.0.9 arrive at 100.64.0.6 (CrossoverInjector).
const base::Addr kDialAddr = base::MustParseAddr("100.64.0.5");
const base::AddrPort kListenAddr = base::MustParseAddrPort("100.64.0.6:7000");
const base::AddrPort kPeerAddr = base::MustParseAddrPort("100.64.0.9:7000");
const base::AddrPort kSilentPeerAddr = base::MustParseAddrPort("100.64.0.9:7001");

// Collects one asynchronous result and the thread it arrived on.
template <class T>
class Completion {
 public:
  AsyncHandler<T> Handler() {
    return [this](base::Result<T> result) {
      thread_ = std::this_thread::get_id();
      promise_.set_value(std::move(result));
    };
  }
  base::Result<T> Get() { return future_.get(); }
  std::thread::id Thread() const { return thread_; }

 private:
  std::promise<base::Result<T>> promise_;
  std::future<base::Result<T>> future_ = promise_.get_future();
  std::thread::id thread_;
};

class StackAsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = New(1280).value();
    injector_ = std::make_shared<testing::CrossoverInjector>(stack_, "100.64.0.5", "100.64.0.6",
                                                             "100.64.0.9");
    ASSERT_FALSE(stack_->AttachLocalPacketInjector(injector_));
    ASSERT_FALSE(stack_->SetLocalPrefixes(
        {base::MustParsePrefix("100.64.0.5/24"), base::MustParsePrefix("100.64.0.6/24")}));
    auto listener = stack_->ListenTCP({}, kListenAddr, {kDirectionInbound});
    ASSERT_TRUE(listener.ok()) << listener.error().Message();
    listener_ = std::move(listener).value();
  }
  void TearDown() override {
    stack_->Close().IgnoreError();
    stack_->DetachLocalPacketInjector();
  }

  // A dialled connection and the one the listener accepted for it.
  std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Connect() {
    Completion<std::unique_ptr<Conn>> accepted;
    Completion<std::unique_ptr<Conn>> dialled;
    listener_->AsyncAccept(base::Background(), accepted.Handler());
    stack_->AsyncDialTCP(base::Background(), kDialAddr, kPeerAddr, kDirectionOutbound,
                         dialled.Handler());
    auto dial = dialled.Get();
    auto accept = accepted.Get();
    EXPECT_TRUE(dial.ok()) << dial.error().Message();
    EXPECT_TRUE(accept.ok()) << accept.error().Message();
    if (!dial.ok() || !accept.ok()) return {};
    EXPECT_EQ(accept.value()->RemoteAddr().Port(), dial.value()->LocalAddr().Port());
    return {std::move(dial).value(), std::move(accept).value()};
  }

  std::shared_ptr<Stack> stack_;
  std::shared_ptr<testing::CrossoverInjector> injector_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(StackAsyncTest, DialAcceptWriteReadAndEndOfStreamCompleteOnTheExecutor) {
  auto [dialled, accepted] = Connect();
  ASSERT_TRUE(dialled && accepted);

  std::vector<std::uint8_t> buf(64);
  Completion<std::size_t> read;
  accepted->AsyncRead(base::Background(), buf, read.Handler());  // parks: nothing sent yet
  const std::string hello = "hello";
  Completion<std::size_t> write;
  dialled->AsyncWrite(base::Background(),
                      std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()),
                      write.Handler());
  EXPECT_EQ(write.Get().value(), hello.size());
  ASSERT_EQ(read.Get().value(), hello.size());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 5), hello);
  EXPECT_NE(read.Thread(), std::this_thread::get_id());

  ASSERT_FALSE(dialled->Close());
  Completion<std::size_t> eof;
  accepted->AsyncRead(base::Background(), buf, eof.Handler());
  EXPECT_TRUE(base::Is(eof.Get().error(), ErrEOF));
}

TEST_F(StackAsyncTest, WriteLargerThanTheSendBufferCompletesAsThePeerReads) {
  auto [dialled, accepted] = Connect();
  ASSERT_TRUE(dialled && accepted);
  std::vector<std::uint8_t> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  Completion<std::size_t> write;
  dialled->AsyncWrite(base::Background(), data, write.Handler());

  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(16384);
  while (got.size() < data.size()) {
    Completion<std::size_t> read;
    accepted->AsyncRead(base::Background(), buf, read.Handler());
    base::Result<std::size_t> n = read.Get();
    ASSERT_TRUE(n.ok()) << n.error().Message();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value()));
  }
  EXPECT_EQ(write.Get().value(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(StackAsyncTest, EndedContextsEndParkedOperationsWithTheirErrors) {
  auto [dialled, accepted] = Connect();
  ASSERT_TRUE(dialled && accepted);
  struct Case {
    std::string name;
    bool expire;  // else cancel
    const base::Error& want;
  };
  const Case cases[] = {{"cancel", false, base::Canceled},
                        {"deadline", true, base::DeadlineExceeded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ExpirableContext ctx = base::WithExpiry(base::Background());
    std::vector<std::uint8_t> buf(8);
    Completion<std::size_t> read;
    Completion<std::unique_ptr<Conn>> accept;
    Completion<std::unique_ptr<Conn>> dial;  // nobody listens on port 7001: the SYN goes unanswered
    accepted->AsyncRead(ctx.context, buf, read.Handler());
    listener_->AsyncAccept(ctx.context, accept.Handler());
    stack_->AsyncDialTCP(ctx.context, kDialAddr, kSilentPeerAddr, kDirectionOutbound,
                         dial.Handler());
    (c.expire ? ctx.expire : ctx.cancel)();
    EXPECT_TRUE(base::Is(read.Get().error(), c.want));
    EXPECT_TRUE(base::Is(accept.Get().error(), c.want));
    base::Result<std::unique_ptr<Conn>> dialled_late = dial.Get();
    ASSERT_FALSE(dialled_late.ok());
    EXPECT_TRUE(base::Is(dialled_late.error(), c.want));
    EXPECT_EQ(dialled_late.error().Message(),
              "platstack dial tcp 100.64.0.5 -> 100.64.0.9:7001: " + c.want.Message());
  }
  // The connection is still whole after the ended read.
  const std::uint8_t byte = 42;
  ASSERT_TRUE(dialled->Write(base::Background(), std::span(&byte, 1)).ok());
  std::uint8_t got = 0;
  EXPECT_EQ(accepted->Read(base::Background(), std::span(&got, 1)).value(), 1u);
  EXPECT_EQ(got, 42);
}

TEST_F(StackAsyncTest, ClosingEndsParkedOperations) {
  auto [dialled, accepted] = Connect();
  ASSERT_TRUE(dialled && accepted);
  std::vector<std::uint8_t> buf(8);
  Completion<std::size_t> read;
  accepted->AsyncRead(base::Background(), buf, read.Handler());
  Completion<std::unique_ptr<Conn>> accept;
  listener_->AsyncAccept(base::Background(), accept.Handler());
  Completion<std::unique_ptr<Conn>> dial;
  stack_->AsyncDialTCP(base::Background(), kDialAddr, kSilentPeerAddr, kDirectionOutbound,
                       dial.Handler());

  ASSERT_FALSE(accepted->Close());
  EXPECT_TRUE(base::Is(read.Get().error(), ErrClosed));
  ASSERT_FALSE(listener_->Close());
  EXPECT_TRUE(base::Is(accept.Get().error(), ErrClosed));
  ASSERT_FALSE(stack_->Close());
  EXPECT_TRUE(base::Is(dial.Get().error(), ErrClosed));
  Completion<std::size_t> write;
  dialled->AsyncWrite(base::Background(), buf, write.Handler());
  EXPECT_TRUE(base::Is(write.Get().error(), ErrClosed));
}

TEST_F(StackAsyncTest, CoroutinesAwaitTheOperationsOnTheirStrand) {
  auto strand = asio::make_strand(base::Executor::Get().io());
  // Arguments are named: g++ 12 destroys temporaries of a co_await expression twice.
  const base::Context forever;
  auto run = [&]() -> asio::awaitable<std::string> {
    auto accept = AsyncAccept(*listener_, forever, asio::use_awaitable);
    auto dialled = co_await AsyncDialTCP(*stack_, forever, kDialAddr, kPeerAddr, kDirectionOutbound,
                                         asio::use_awaitable);
    if (!dialled.ok()) co_return "dial: " + dialled.error().Message();
    auto accepted = co_await std::move(accept);
    if (!accepted.ok()) co_return "accept: " + accepted.error().Message();
    if (!strand.running_in_this_thread()) co_return "resumed off the strand";
    const std::uint8_t out[3] = {1, 2, 3};
    auto wrote = co_await AsyncWrite(**dialled, forever, out, asio::use_awaitable);
    if (!wrote.ok() || wrote.value() != 3) co_return "write failed";
    std::uint8_t in[3] = {};
    std::size_t total = 0;
    while (total < 3) {
      auto n = co_await AsyncRead(**accepted, forever, std::span(in).subspan(total),
                                  asio::use_awaitable);
      if (!n.ok()) co_return "read: " + n.error().Message();
      total += n.value();
    }
    if (!strand.running_in_this_thread()) co_return "resumed off the strand";
    co_return in[0] == 1 && in[1] == 2 && in[2] == 3 ? "ok" : "bytes differ";
  };
  std::future<std::string> done = asio::co_spawn(strand, run(), asio::use_future);
  EXPECT_EQ(done.get(), "ok");
}

}  // namespace
}  // namespace cv::platstack
