#include "wireguard/conn/udp_bind.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "wireguard/conn/memory_bind.h"

namespace cv::wireguard::conn {
namespace {

using std::chrono_literals::operator""s;

struct OpenBind {
  std::unique_ptr<Bind> bind;
  OpenResult opened;

  // The receive function of one family, by its short name ("v4" or "v6").
  const ReceiveBorrowedFunc* Receiver(const std::string& family) const {
    for (const ReceiveBorrowedFunc& fn : opened.receive_funcs) {
      if (PrettyName(fn) == family) return &fn;
    }
    return nullptr;
  }
};

OpenBind MustOpen(std::uint16_t port = 0) {
  OpenBind result{NewUDPBind(), {}};
  auto opened = result.bind->Open(port);
  if (!opened.ok()) throw std::runtime_error(opened.error().Message());
  result.opened = std::move(*opened);
  return result;
}

// Receives until count datagrams have arrived; their payloads in arrival order.
std::vector<std::vector<std::uint8_t>> ReceiveCount(const ReceiveBorrowedFunc& receive,
                                                    std::size_t count, EndpointPtr* from) {
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<BorrowedPacket*> slots(kUDPBindBatchSize);
  while (got.size() < count) {
    auto n = receive(slots);
    if (!n.ok()) {
      ADD_FAILURE() << n.error().Message();
      break;
    }
    for (std::size_t i = 0; i < *n; ++i) {
      std::span<std::uint8_t> bytes = slots[i]->Bytes();
      got.emplace_back(bytes.begin(), bytes.end());
      if (from != nullptr) *from = slots[i]->Endpoint();
      slots[i]->Release();
    }
  }
  return got;
}

std::vector<std::vector<std::uint8_t>> Numbered(std::size_t count, std::size_t size) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::size_t i = 0; i < count; ++i) {
    datagrams.emplace_back(size, static_cast<std::uint8_t>(i));
  }
  return datagrams;
}

base::Error Send(Bind& bind, const std::vector<std::vector<std::uint8_t>>& datagrams,
                 const EndpointPtr& to) {
  std::vector<std::span<const std::uint8_t>> bufs(datagrams.begin(), datagrams.end());
  return bind.Send(bufs, to);
}

TEST(UDPBindTest, LoopbackBatchesInBothFamilies) {
  struct Case {
    std::string name;
    std::string family;
    std::string loopback;  // address text with a "%d" for the port
  };
  const Case cases[] = {{"IPv4", "v4", "127.0.0.1:{}"}, {"IPv6", "v6", "[::1]:{}"}};
  OpenBind a = MustOpen();
  OpenBind b = MustOpen();
  ASSERT_NE(a.opened.actual_port, 0);
  EXPECT_EQ(a.bind->BatchSize(), 128);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReceiveBorrowedFunc* b_receive = b.Receiver(c.family);
    const ReceiveBorrowedFunc* a_receive = a.Receiver(c.family);
    if (b_receive == nullptr || a_receive == nullptr) {
      ADD_FAILURE() << "no " << c.name << " socket on this host";
      continue;
    }
    auto to_b = a.bind->ParseEndpoint(fmt::format(fmt::runtime(c.loopback), b.opened.actual_port));
    ASSERT_TRUE(to_b.ok()) << to_b.error().Message();

    const auto datagrams = Numbered(64, 148);
    ASSERT_TRUE(Send(*a.bind, datagrams, *to_b).ok());
    EndpointPtr from;
    EXPECT_EQ(ReceiveCount(*b_receive, datagrams.size(), &from), datagrams);
    ASSERT_NE(from, nullptr);
    EXPECT_EQ(from->DstToString(), fmt::format(fmt::runtime(c.loopback), a.opened.actual_port));

    // The received packet's endpoint is good for the answer.
    const auto reply = Numbered(3, 92);
    ASSERT_TRUE(Send(*b.bind, reply, from).ok());
    EXPECT_EQ(ReceiveCount(*a_receive, reply.size(), nullptr), reply);
  }
}

TEST(UDPBindTest, CloseUnblocksReceiversAndFreesThePort) {
  OpenBind a = MustOpen();
  ASSERT_FALSE(a.opened.receive_funcs.empty());
  std::vector<std::future<base::Result<std::size_t>>> blocked;
  for (const ReceiveBorrowedFunc& fn : a.opened.receive_funcs) {
    blocked.push_back(std::async(std::launch::async, [fn] {
      std::vector<BorrowedPacket*> slots(8);
      return fn(slots);
    }));
  }
  EXPECT_EQ(blocked[0].wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  ASSERT_TRUE(a.bind->Close().ok());
  for (auto& call : blocked) {
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    auto result = call.get();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().Is(ErrClosed));
  }
  // Later calls fail the same way, and so does sending.
  std::vector<BorrowedPacket*> slots(8);
  EXPECT_TRUE(a.opened.receive_funcs[0](slots).error().Is(ErrClosed));
  auto to_self = a.bind->ParseEndpoint(fmt::format("127.0.0.1:{}", a.opened.actual_port));
  ASSERT_TRUE(to_self.ok());
  EXPECT_TRUE(Send(*a.bind, Numbered(1, 32), *to_self).Is(ErrClosed));

  // The port is free again at once.
  auto reopened = a.bind->Open(a.opened.actual_port);
  ASSERT_TRUE(reopened.ok()) << reopened.error().Message();
  EXPECT_EQ(reopened->actual_port, a.opened.actual_port);
}

TEST(UDPBindTest, OpenAndSendFailures) {
  OpenBind a = MustOpen();
  EXPECT_EQ(a.bind->Open(0).error().Message(), "bind is already open");

  auto taken = NewUDPBind()->Open(a.opened.actual_port);
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().Message().find("address already in use"), std::string::npos)
      << taken.error().Message();

  EXPECT_FALSE(a.bind->ParseEndpoint("127.0.0.1").ok());
  auto [memory, unused] = NewMemoryBindPair();
  auto foreign = memory->ParseEndpoint("127.0.0.1:9");
  ASSERT_TRUE(foreign.ok());
  EXPECT_EQ(Send(*a.bind, Numbered(1, 32), *foreign).Message(), "endpoint is not a UDP endpoint");
}

TEST(UDPBindTest, OversizedDatagramsAreDropped) {
  OpenBind a = MustOpen();
  OpenBind b = MustOpen();
  auto to_b = a.bind->ParseEndpoint(fmt::format("127.0.0.1:{}", b.opened.actual_port));
  ASSERT_TRUE(to_b.ok());
  ASSERT_TRUE(Send(*a.bind, {std::vector<std::uint8_t>(3000, 7)}, *to_b).ok());
  ASSERT_TRUE(Send(*a.bind, Numbered(1, 100), *to_b).ok());
  EXPECT_EQ(ReceiveCount(*b.Receiver("v4"), 1, nullptr), Numbered(1, 100));
}

TEST(UDPBindTest, PacketsOutliveTheirBind) {
  OpenBind a = MustOpen();
  OpenBind b = MustOpen();
  auto to_b = a.bind->ParseEndpoint(fmt::format("127.0.0.1:{}", b.opened.actual_port));
  ASSERT_TRUE(to_b.ok());
  ASSERT_TRUE(Send(*a.bind, Numbered(2, 40), *to_b).ok());
  std::vector<BorrowedPacket*> slots(8);
  std::size_t held = 0;
  while (held < 2) {
    auto n = (*b.Receiver("v4"))(std::span(slots).subspan(held));
    ASSERT_TRUE(n.ok());
    held += *n;
  }
  b.bind.reset();
  b.opened = {};
  for (std::size_t i = 0; i < held; ++i) {
    EXPECT_EQ(slots[i]->Bytes().size(), 40u);
    slots[i]->Release();
  }
}

}  // namespace
}  // namespace cv::wireguard::conn
