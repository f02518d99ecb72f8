#include "wireguard/conn/udp_bind.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "wireguard/conn/memory_bind.h"
#include "wireguard/conn/udp_send_linux.h"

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

OpenBind MustOpen(std::uint16_t port = 0, SendMessagesFunc send_messages = {},
                  bool offloads = true) {
  OpenBind result{NewUDPBind({.offloads = offloads, .send_messages = std::move(send_messages)}),
                  {}};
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

// Datagrams of the given sizes, each filled with its own index.
std::vector<std::vector<std::uint8_t>> Sized(const std::vector<std::size_t>& sizes) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    datagrams.emplace_back(sizes[i], static_cast<std::uint8_t>(i));
  }
  return datagrams;
}

// One message handed to the kernel: its datagrams and its segment size (0: not segmented).
struct SentMessage {
  std::size_t datagrams = 0;
  std::uint16_t segment_size = 0;
  bool operator==(const SentMessage&) const = default;
  friend void PrintTo(const SentMessage& m, std::ostream* os) {
    *os << m.datagrams << "x" << m.segment_size;
  }
};

std::uint16_t SegmentSize(msghdr& header) {
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr; cmsg = CMSG_NXTHDR(&header, cmsg)) {
    if (cmsg->cmsg_level == SOL_UDP && cmsg->cmsg_type == UDP_SEGMENT) {
      std::uint16_t size = 0;
      std::memcpy(&size, CMSG_DATA(cmsg), sizeof(size));
      return size;
    }
  }
  return 0;
}

// Stands in for sendmmsg: records every message and passes them to the kernel, except that it
// refuses segmented messages with refusal (0: never) and every other one with failure (0: never),
// as the kernel would: what comes before the refused message is sent.
struct Kernel {
  int refusal = 0;
  int failure = 0;
  std::vector<SentMessage> sent;  // every message handed over, sent or refused
  int refused = 0;                // segmented messages refused

  SendMessagesFunc Func() {
    return [this](int fd, mmsghdr* msgs, unsigned count, int flags) {
      unsigned accepted = 0;
      for (; accepted < count; ++accepted) {
        msghdr& header = msgs[accepted].msg_hdr;
        const SentMessage message{header.msg_iovlen, SegmentSize(header)};
        const int error_number = message.segment_size != 0 ? refusal : failure;
        if (error_number != 0 && accepted > 0) break;  // the next call fails with it
        sent.push_back(message);
        if (error_number != 0) {
          if (message.segment_size != 0) ++refused;
          errno = error_number;
          return -1;
        }
      }
      return accepted == 0 ? 0 : sendmmsg(fd, msgs, accepted, flags);
    };
  }
};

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

TEST(UDPBindTest, TryReceiveNeverWaitsAndItsFilesAnnounceDatagramsAndClose) {
  OpenBind a = MustOpen();
  OpenBind b = MustOpen();
  const ReceiveBorrowedFunc* receive = b.Receiver("v4");
  ASSERT_NE(receive, nullptr);
  ASSERT_TRUE(receive->try_receive);
  const auto readable = [&] {
    std::vector<pollfd> fds;
    for (int fd : receive->wait_files) fds.push_back({fd, POLLIN, 0});
    return ::poll(fds.data(), fds.size(), 10'000) > 0;
  };
  std::vector<BorrowedPacket*> slots(kUDPBindBatchSize);
  auto nothing = receive->try_receive(slots);
  ASSERT_TRUE(nothing.ok()) << nothing.error().Message();
  EXPECT_EQ(*nothing, 0u);

  auto to_b = a.bind->ParseEndpoint(fmt::format("127.0.0.1:{}", b.opened.actual_port));
  ASSERT_TRUE(to_b.ok());
  const auto datagrams = Numbered(3, 148);
  ASSERT_TRUE(Send(*a.bind, datagrams, *to_b).ok());
  std::vector<std::vector<std::uint8_t>> got;
  while (got.size() < datagrams.size() && readable()) {
    auto n = receive->try_receive(slots);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    for (std::size_t i = 0; i < *n; ++i) {
      got.emplace_back(slots[i]->Bytes().begin(), slots[i]->Bytes().end());
      slots[i]->Release();
    }
  }
  EXPECT_EQ(got, datagrams);

  ASSERT_TRUE(b.bind->Close().ok());
  auto closed = receive->try_receive(slots);
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.error().Is(ErrClosed));
}

// Segments beyond a non-waiting caller's slots keep a wait file readable until handed out: the
// socket's own file is quiet once its datagrams are read, and nothing else arrives.
TEST(UDPBindTest, SegmentsBeyondTheSlotsKeepTheWaitFilesReadable) {
  OpenBind a = MustOpen();
  OpenBind b = MustOpen();
  const ReceiveBorrowedFunc* receive = b.Receiver("v4");
  ASSERT_NE(receive, nullptr);
  const auto readable = [&](int timeout_ms) {
    std::vector<pollfd> fds;
    for (int fd : receive->wait_files) fds.push_back({fd, POLLIN, 0});
    return ::poll(fds.data(), fds.size(), timeout_ms) > 0;
  };
  auto to_b = a.bind->ParseEndpoint(fmt::format("127.0.0.1:{}", b.opened.actual_port));
  ASSERT_TRUE(to_b.ok());
  const auto datagrams = Numbered(20, 500);
  ASSERT_TRUE(Send(*a.bind, datagrams, *to_b).ok());
  std::vector<BorrowedPacket*> slots(8);
  std::vector<std::vector<std::uint8_t>> got;
  while (got.size() < datagrams.size() && readable(10'000)) {
    auto n = receive->try_receive(slots);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    for (std::size_t i = 0; i < *n; ++i) {
      got.emplace_back(slots[i]->Bytes().begin(), slots[i]->Bytes().end());
      slots[i]->Release();
    }
  }
  ASSERT_EQ(got.size(), datagrams.size());
  EXPECT_TRUE(got == datagrams);
  EXPECT_FALSE(readable(0));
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
  // Segments of a coalesced datagram as well.
  ASSERT_TRUE(Send(*a.bind, Numbered(3, 3000), *to_b).ok());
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

namespace cv::wireguard::conn {
namespace {

TEST(UDPBindTest, RunsOfEqualSizeGoOutAsSegmentedMessages) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
    std::vector<SentMessage> want;
  };
  const auto repeat = [](std::size_t count, std::size_t size) {
    return std::vector<std::size_t>(count, size);
  };
  const auto join = [](std::vector<std::size_t> a, const std::vector<std::size_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"one datagram", {148}, {{1, 0}}},
      {"an equal run", repeat(64, 148), {{64, 148}}},
      {"a shorter datagram ends the run",
       join(repeat(5, 100), {37, 100, 100}),
       {{6, 100}, {2, 100}}},
      {"a larger datagram starts a new run", {100, 200, 200, 50, 50}, {{1, 0}, {3, 200}, {1, 0}}},
      {"keepalives after a handshake", {148, 32, 32, 32, 32}, {{2, 148}, {3, 32}}},
      {"an empty datagram stands alone", {10, 0, 10, 10}, {{1, 0}, {1, 0}, {2, 10}}},
      {"at most 64 segments", repeat(100, 32), {{64, 32}, {36, 32}}},
      {"at most one IPv4 datagram's payload", repeat(50, 1452), {{45, 1452}, {5, 1452}}},
      {"one system call per 128 datagrams", repeat(130, 16), {{64, 16}, {64, 16}, {2, 16}}},
  };
  Kernel kernel;
  OpenBind a = MustOpen(0, kernel.Func());
  OpenBind b = MustOpen();
  auto to_b = a.bind->ParseEndpoint(fmt::format("127.0.0.1:{}", b.opened.actual_port));
  ASSERT_TRUE(to_b.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel.sent.clear();
    const auto datagrams = Sized(c.sizes);
    ASSERT_TRUE(Send(*a.bind, datagrams, *to_b).ok());
    EXPECT_EQ(kernel.sent, c.want);
    // Coalesced or not on the way, they arrive as the datagrams sent, in order.
    EXPECT_EQ(ReceiveCount(*b.Receiver("v4"), datagrams.size(), nullptr), datagrams);
  }
}

TEST(UDPBindTest, WithoutOffloadsEveryDatagramIsAMessageOfItsOwn) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"an equal run", std::vector<std::size_t>(64, 148)},
      {"keepalives after a handshake", {148, 32, 32, 32, 32}},
  };
  Kernel kernel;
  OpenBind a = MustOpen(0, kernel.Func(), false);
  OpenBind b = MustOpen(0, {}, false);
  auto to_b = a.bind->ParseEndpoint(fmt::format("127.0.0.1:{}", b.opened.actual_port));
  ASSERT_TRUE(to_b.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel.sent.clear();
    const auto datagrams = Sized(c.sizes);
    ASSERT_TRUE(Send(*a.bind, datagrams, *to_b).ok());
    EXPECT_EQ(kernel.sent, std::vector<SentMessage>(c.sizes.size(), SentMessage{1, 0}));
    EXPECT_EQ(ReceiveCount(*b.Receiver("v4"), datagrams.size(), nullptr), datagrams);
  }
}

TEST(UDPBindTest, CoalescedSegmentsBeyondTheSlotsWaitForTheNextCall) {
  OpenBind a = MustOpen();
  OpenBind b = MustOpen();
  auto to_b = a.bind->ParseEndpoint(fmt::format("127.0.0.1:{}", b.opened.actual_port));
  ASSERT_TRUE(to_b.ok());
  const auto datagrams = Numbered(20, 500);
  ASSERT_TRUE(Send(*a.bind, datagrams, *to_b).ok());
  // Nothing else arrives: a call that waited for the socket would never return.
  auto counts = std::async(std::launch::async, [&] {
    std::vector<std::size_t> got;
    std::vector<BorrowedPacket*> slots(8);
    for (std::size_t total = 0; total < datagrams.size();) {
      auto n = (*b.Receiver("v4"))(slots);
      if (!n.ok()) break;
      for (std::size_t i = 0; i < *n; ++i) {
        EXPECT_EQ(std::vector<std::uint8_t>(slots[i]->Bytes().begin(), slots[i]->Bytes().end()),
                  datagrams[total + i]);
        slots[i]->Release();
      }
      got.push_back(*n);
      total += *n;
    }
    return got;
  });
  ASSERT_EQ(counts.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(counts.get(), (std::vector<std::size_t>{8, 8, 4}));
}

TEST(UDPBindTest, RefusedSegmentationIsSwitchedOffOnceAndTrafficFlows) {
  struct Case {
    std::string name;
    std::string family;
    std::string loopback;  // address text with a "{}" for the port
    std::string laddr;
    int refusal;
    int failure;  // of the sends without segmentation
    std::vector<std::size_t> sizes;
    std::vector<SentMessage> want_sent;
    std::string retry_err;
  };
  // The datagram before the refused run is sent; the run is sent again, nothing twice.
  const std::vector<std::size_t> sizes = {32, 148, 148, 148, 100};
  const std::vector<SentMessage> want_sent = {{1, 0}, {4, 148}, {1, 0}, {1, 0}, {1, 0}, {1, 0}};
  const Case cases[] = {
      {"EIO on IPv4", "v4", "127.0.0.1:{}", "0.0.0.0:{}", EIO, 0, sizes, want_sent, ""},
      {"EINVAL on IPv6", "v6", "[::1]:{}", "[::]:{}", EINVAL, 0, sizes, want_sent, ""},
      {"the second send fails too",
       "v4",
       "127.0.0.1:{}",
       "0.0.0.0:{}",
       EIO,
       EPERM,
       {148, 148},
       {{2, 148}, {1, 0}},
       "sending to 127.0.0.1:{}: operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kernel kernel;
    kernel.refusal = c.refusal;
    kernel.failure = c.failure;
    OpenBind a = MustOpen(0, kernel.Func());
    OpenBind b = MustOpen();
    auto to_b = a.bind->ParseEndpoint(fmt::format(fmt::runtime(c.loopback), b.opened.actual_port));
    ASSERT_TRUE(to_b.ok());

    const auto first = Sized(c.sizes);
    const base::Error err = Send(*a.bind, first, *to_b);
    const auto* disabled = err.As<ErrUDPGSODisabled>();
    ASSERT_NE(disabled, nullptr) << err.Message();
    EXPECT_EQ(disabled->on_laddr(), fmt::format(fmt::runtime(c.laddr), a.opened.actual_port));
    EXPECT_EQ(
        disabled->retry_err().Message(),
        c.retry_err.empty() ? "" : fmt::format(fmt::runtime(c.retry_err), b.opened.actual_port));
    EXPECT_EQ(kernel.sent, c.want_sent);
    if (c.failure != 0) continue;
    EXPECT_EQ(ReceiveCount(*b.Receiver(c.family), first.size(), nullptr), first);

    // Later sends go without segmentation and say nothing more.
    kernel.sent.clear();
    const auto later = Numbered(3, 100);
    EXPECT_TRUE(Send(*a.bind, later, *to_b).ok());
    EXPECT_EQ(kernel.sent, (std::vector<SentMessage>{{1, 0}, {1, 0}, {1, 0}}));
    EXPECT_EQ(kernel.refused, 1);
    EXPECT_EQ(ReceiveCount(*b.Receiver(c.family), later.size(), nullptr), later);
  }
}

// The batched send that the overlay sockets share counts what went out before a failure, also
// when the failure comes in the resend after a refused segmented run.
TEST(UDPBindTest, BatchSendCountsTheDatagramsBeforeAFailure) {
  struct Case {
    std::string name;
    int refusal;
    int failure;
    std::vector<std::size_t> sizes;
    BatchSent want;
  };
  const Case cases[] = {
      {"all sent", 0, 0, {148, 148, 100}, {3, 0, false}},
      {"a message after a segmented run fails", 0, EPERM, {148, 148, 200}, {2, EPERM, false}},
      {"the resend after a refusal fails", EIO, EPERM, {148, 148}, {0, EPERM, true}},
      {"the kernel refuses a datagram of the resend",
       EIO,
       0,
       {148, 148, 70000},
       {2, EMSGSIZE, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kernel kernel;
    kernel.refusal = c.refusal;
    kernel.failure = c.failure;
    OpenBind b = MustOpen();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    auto to = base::ToSockAddr(
        base::MustParseAddrPort(fmt::format("127.0.0.1:{}", b.opened.actual_port)));
    ASSERT_TRUE(to.ok());
    std::atomic<bool> segmentation{true};
    const auto datagrams = Sized(c.sizes);
    const std::vector<std::span<const std::uint8_t>> bufs(datagrams.begin(), datagrams.end());
    const BatchSent sent = SendBatch(fd, segmentation, bufs, *to, kernel.Func());
    EXPECT_EQ(sent.datagrams, c.want.datagrams);
    EXPECT_EQ(sent.error_number, c.want.error_number);
    EXPECT_EQ(sent.segmentation_refused, c.want.segmentation_refused);
    EXPECT_EQ(segmentation.load(), c.refusal == 0);
    ::close(fd);
  }
}

TEST(UDPBindTest, ConcurrentRefusedSendsReportTheSwitchOnce) {
  std::atomic<int> refused{0};
  OpenBind a = MustOpen(0, [&](int fd, mmsghdr* msgs, unsigned, int flags) {
    if (msgs[0].msg_hdr.msg_controllen != 0) {
      ++refused;
      errno = EIO;
      return -1;
    }
    return sendmmsg(fd, msgs, 1, flags);
  });
  OpenBind b = MustOpen();
  auto to_b = a.bind->ParseEndpoint(fmt::format("127.0.0.1:{}", b.opened.actual_port));
  ASSERT_TRUE(to_b.ok());
  constexpr int kSenders = 4;
  constexpr int kSends = 10;
  const auto run = Numbered(4, 64);
  std::atomic<int> reports{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      for (int j = 0; j < kSends; ++j) {
        const base::Error err = Send(*a.bind, run, *to_b);
        if (const auto* disabled = err.As<ErrUDPGSODisabled>()) {
          ++reports;
          if (!disabled->retry_err().ok()) ++failures;
        } else if (!err.ok()) {
          ++failures;
        }
      }
    });
  }
  const auto got = ReceiveCount(*b.Receiver("v4"), kSenders * kSends * run.size(), nullptr);
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(got.size(), kSenders * kSends * run.size());
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(refused.load(), 1);
  EXPECT_LE(refused.load(), kSenders);
}

TEST(UDPBindTest, OtherErrorsLeaveSegmentationOn) {
  Kernel kernel;
  kernel.failure = EINVAL;
  OpenBind a = MustOpen(0, kernel.Func());
  OpenBind b = MustOpen();
  auto to_b = a.bind->ParseEndpoint(fmt::format("127.0.0.1:{}", b.opened.actual_port));
  ASSERT_TRUE(to_b.ok());
  // EINVAL for a datagram sent on its own is that datagram's fault, not segmentation's.
  EXPECT_EQ(Send(*a.bind, Numbered(1, 148), *to_b).Message(),
            fmt::format("sending to 127.0.0.1:{}: invalid argument", b.opened.actual_port));
  kernel.sent.clear();
  EXPECT_TRUE(Send(*a.bind, Numbered(3, 32), *to_b).ok());
  EXPECT_EQ(kernel.sent, (std::vector<SentMessage>{{3, 32}}));
}

}  // namespace
}  // namespace cv::wireguard::conn
