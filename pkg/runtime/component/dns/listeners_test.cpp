// The listeners over an in-memory stack: what UDP and TCP hand on or answer themselves, the TCP
// connection limit and deadline, moving to a new stack, the host entry that follows the
// listeners, and a StopTunnel that leaves no thread behind.
#include <dirent.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.h"
#include "pkg/dnsmsg/codec.h"
#include "pkg/runtime/component/dns/dns_testing.h"
#include "pkg/runtime/component/dns/fake_stack_testing.h"
#include "pkg/runtime/component/dns/server.h"

namespace cv::component::dns {
namespace {

using testing::Bytes;
using testing::FakeStack;
using testing::Query;

const base::AddrPort kClient = base::MustParseAddrPort("100.64.0.7:5353");

Bytes Packed(const dnsmsg::Message& m) { return *dnsmsg::Pack(m); }

Bytes Framed(const Bytes& message) {
  Bytes out = {static_cast<std::uint8_t>(message.size() >> 8),
               static_cast<std::uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

std::size_t ThreadCount() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class ListenersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)base::Executor::Get();  // its threads exist before any count
    ServerOptions o;
    o.stages = std::make_shared<testing::RecordingStages>(
        std::make_shared<testing::StageLog>(), std::make_shared<testing::StageAnswers>());
    o.relay = std::make_shared<testing::ScriptedRelay>();
    o.dns_manager = manager_;
    o.udp_workers = 2;
    o.stack_poll = std::chrono::milliseconds(1);
    o.registration_retry = std::chrono::milliseconds(1);
    o.removal_pause = {};
    server_ = std::make_shared<DNS>(std::move(o));
    server_->SetProxyStateChanged([this] {
      std::lock_guard lock(mu_);
      ++state_changes_;
      cv_.notify_all();
    });
    server_->SetTunnelStackProvider([this] {
      std::lock_guard lock(mu_);
      return provided_;
    });
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override {
    server_->StopTunnel();
    server_->Stop();
  }

  void Provide(std::shared_ptr<TunnelStack> stack) {
    std::lock_guard lock(mu_);
    provided_ = std::move(stack);
  }
  // Waits until the readiness is ready and the last error text is text.
  bool AwaitState(bool ready, const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, testing::kTestWait, [&] {
      return server_->DNSProxyReadySnapshot() == ready && server_->DNSProxyLastError() == text;
    });
  }

  std::shared_ptr<testing::FakeDNSManager> manager_ = std::make_shared<testing::FakeDNSManager>();
  std::shared_ptr<DNS> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  int state_changes_ = 0;
  std::shared_ptr<TunnelStack> provided_;
};

TEST_F(ListenersTest, UDPDropsAnswersAndRefusesMalformed) {
  auto stack = std::make_shared<FakeStack>();
  ASSERT_FALSE(server_->StartTunnel(stack));
  EXPECT_TRUE(server_->DNSProxyReadySnapshot());
  std::shared_ptr<testing::FakePacketConn> udp = stack->UDP(kServiceAddr);
  ASSERT_TRUE(udp);

  dnsmsg::Message response = Query("a.example.", dnsmsg::kDNSTypeA, 1);
  response.header.response = true;
  dnsmsg::Message status = Query("b.example.", dnsmsg::kDNSTypeA, 2);
  status.header.opcode = 3;
  dnsmsg::Message two = Query("c.example.", dnsmsg::kDNSTypeA, 3);
  two.question.push_back(two.question.front());
  udp->Deliver(kClient, Packed(response));
  udp->Deliver(kClient, Packed(status));
  udp->Deliver(kClient, Packed(two));
  udp->Deliver(kClient, {0xde, 0xad, 0xbe, 0xef});
  udp->Deliver(kClient, Packed(Query("d.example.", dnsmsg::kDNSTypeA, 4)));

  // Several readers share the socket, so the replies may leave in any order.
  const auto sent = udp->AwaitSent(3);
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::pair<int, int>> replies;
  for (const auto& [to, bytes] : sent) {
    EXPECT_EQ(to, kClient);
    const dnsmsg::Message m = *dnsmsg::Unpack(bytes);
    replies.emplace_back(m.header.id, m.header.rcode);
  }
  EXPECT_THAT(replies, ::testing::UnorderedElementsAre(std::make_pair(2, 1), std::make_pair(3, 1),
                                                       std::make_pair(4, 2)));
}

TEST_F(ListenersTest, TCPFramingLimitAndDeadline) {
  auto stack = std::make_shared<FakeStack>();
  ASSERT_FALSE(server_->StartTunnel(stack));
  std::shared_ptr<testing::FakeListener> tcp = stack->TCP(kServiceAddr);
  ASSERT_TRUE(tcp);

  // A zero length is skipped; the query after it is answered, framed.
  std::shared_ptr<testing::Pipe> first = tcp->Connect(kClient);
  Bytes stream = {0, 0};
  const Bytes framed = Framed(Packed(Query("x.example.", dnsmsg::kDNSTypeA, 0x77)));
  stream.insert(stream.end(), framed.begin(), framed.end());
  first->Send(stream);
  Bytes written = first->AwaitWritten(3);
  ASSERT_GE(written.size(), 2u);
  const std::size_t length = (std::size_t{written[0]} << 8) | written[1];
  written = first->AwaitWritten(2 + length);
  const dnsmsg::Message reply = *dnsmsg::Unpack(std::span(written).subspan(2, length));
  EXPECT_EQ(reply.header.id, 0x77);
  EXPECT_EQ(reply.header.rcode, dnsmsg::kRcodeServerFailure);

  // Each read of a message is bounded by 10 s from when it starts.
  ASSERT_TRUE(first->AwaitReading());
  const auto budget = first->LastReadBudget();
  ASSERT_TRUE(budget.has_value());
  EXPECT_LE(*budget, std::chrono::seconds(10));
  EXPECT_GT(*budget, std::chrono::seconds(9));

  // 256 connections are served; the 257th is closed at once.
  std::vector<std::shared_ptr<testing::Pipe>> open = {first};
  for (int i = 1; i < 256; ++i) {
    open.push_back(
        tcp->Connect(base::AddrPort(kClient.Addr(), static_cast<std::uint16_t>(6000 + i))));
  }
  for (const auto& pipe : open) ASSERT_TRUE(pipe->AwaitReading());
  std::shared_ptr<testing::Pipe> extra = tcp->Connect(base::MustParseAddrPort("100.64.0.7:7000"));
  EXPECT_TRUE(extra->AwaitClosed());
}

TEST_F(ListenersTest, FollowsTheStackAndLeavesNoThread) {
  const std::size_t threads_before = ThreadCount();
  ASSERT_FALSE(server_->StartTunnel(nullptr));
  EXPECT_FALSE(server_->DNSProxyReadySnapshot());
  EXPECT_EQ(server_->DNSProxyLastError(), "waiting for tunnel stack");
  // The node address waits for a stack too.
  ASSERT_TRUE(server_->BindTunnelAddress(base::MustParsePrefix("100.64.0.7/10")).ok());
  ASSERT_TRUE(server_->RegisterSystemResolver().ok());
  EXPECT_TRUE(manager_->TakeCalls().empty());  // wanted, but nothing listens yet

  auto first = std::make_shared<FakeStack>();
  Provide(first);
  ASSERT_TRUE(AwaitState(true, ""));
  const base::AddrPort node(base::MustParseAddr("100.64.0.7"), 53);
  ASSERT_TRUE(first->UDP(kServiceAddr) && first->TCP(kServiceAddr));
  ASSERT_TRUE(first->UDP(node) && first->TCP(node));  // both pairs on the new stack
  EXPECT_THAT(manager_->TakeCalls(), ::testing::ElementsAre("add 100.100.0.53:53 corvanet"));
  EXPECT_TRUE(server_->IsPlatformDNSRegistered());

  // The stack goes away: not ready, host entry removed; a new one serves both pairs.
  first->CloseAll();
  ASSERT_TRUE(AwaitState(false, "listener stopped; waiting for replacement tunnel stack"));
  EXPECT_THAT(manager_->TakeCalls(), ::testing::ElementsAre("remove 100.100.0.53:53"));
  auto second = std::make_shared<FakeStack>();
  Provide(second);
  ASSERT_TRUE(AwaitState(true, ""));
  ASSERT_TRUE(second->UDP(node) && second->TCP(node));
  second->UDP(node)->Deliver(kClient, Packed(Query("n.example.", dnsmsg::kDNSTypeA, 9)));
  EXPECT_EQ(second->UDP(node)->AwaitSent(1).size(), 1u);

  server_->StopTunnel();
  EXPECT_FALSE(server_->DNSProxyReadySnapshot());
  EXPECT_FALSE(server_->TunnelNodeAddr().IsValid());
  EXPECT_TRUE(second->UDP(kServiceAddr)->Closed());
  EXPECT_TRUE(second->UDP(node)->Closed());
  // A joined thread can stay listed for a moment after its join returns, until the kernel has
  // released it: the count is awaited, with a watchdog.
  for (int i = 0; i < 500 && ThreadCount() != threads_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ThreadCount(), threads_before);
}

TEST_F(ListenersTest, HostEntryFailures) {
  auto stack = std::make_shared<FakeStack>();
  ASSERT_FALSE(server_->StartTunnel(stack));
  manager_->SetFailures(true, true);
  EXPECT_TRUE(server_->RegisterSystemResolver());
  EXPECT_EQ(server_->SystemResolverSnapshot(), std::make_pair(false, std::string("add refused")));
  manager_->SetFailures(false, true);
  ASSERT_FALSE(server_->RegisterSystemResolver());
  EXPECT_TRUE(server_->IsPlatformDNSRegistered());
  // The tunnel loop, when it starts after the first refusal, retries the add on its own.
  const std::vector<std::string> adds = manager_->TakeCalls();
  EXPECT_GE(adds.size(), 2u);
  EXPECT_THAT(adds, ::testing::Each("add 100.100.0.53:53 corvanet"));
  ASSERT_FALSE(server_->RegisterSystemResolver());  // in place: no second add
  EXPECT_THAT(manager_->TakeCalls(), ::testing::IsEmpty());
  // Removals that keep failing: the stop still ends, after five tries (and five more when the
  // loop, ending, marks the listeners not ready before the stop withdraws them).
  server_->StopTunnel();
  const std::vector<std::string> removals = manager_->TakeCalls();
  EXPECT_TRUE(removals.size() == 5 || removals.size() == 10) << removals.size();
  EXPECT_THAT(removals, ::testing::Each("remove 100.100.0.53:53"));
  EXPECT_TRUE(server_->IsPlatformDNSRegistered());

  // A listener that cannot open fails the start of the tunnel side.
  EXPECT_TRUE(server_->StartTunnel(std::make_shared<FakeStack>(true)));
  EXPECT_NE(server_->DNSProxyLastError().find("DNS proxy UDP listen 100.100.0.53:53"),
            std::string::npos);
}

}  // namespace
}  // namespace cv::component::dns
