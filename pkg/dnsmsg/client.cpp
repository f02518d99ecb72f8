#include "pkg/dnsmsg/client.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/errno_text.h"
#include "base/io_errors.h"
#include "base/unique_fd.h"
#include "base/wait_ready.h"
#include "pkg/dnsmsg/codec.h"
#include "pkg/dnsmsg/name.h"

namespace cv::dnsmsg {
namespace {

constexpr auto kDefaultExchangeTimeout = std::chrono::seconds(2);
constexpr std::size_t kMaxMessage = 65535;
constexpr std::size_t kMinReplySize = 12;

std::uint16_t RandomID() {
  std::uint16_t id = 0;
  if (getrandom(&id, sizeof id, 0) != sizeof id) {
    id = static_cast<std::uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return id;
}

// Waits on one socket of an exchange until it is ready or the context ends; the context's end
// is reported under the exchange's name ("udp 192.0.2.1:53: context deadline exceeded").
class SocketWaiter {
 public:
  SocketWaiter(const base::Context& ctx, int fd, std::string what)
      : ctx_(ctx), fd_(fd), what_(std::move(what)) {}

  base::Error Wait(short events) const {
    base::Error err = base::WaitReady(ctx_, fd_, events);
    if (err && ctx_.Done()) return base::Wrap(ctx_.Err(), what_);
    return err;
  }

  const std::string& what() const { return what_; }

 private:
  const base::Context& ctx_;
  const int fd_;
  const std::string what_;
};

// Writes all of data to a non-blocking socket.
base::Error WriteAll(SocketWaiter& waiter, int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (base::Error e = waiter.Wait(POLLOUT)) return e;
      continue;
    }
    if (n < 0) return base::SystemError("write " + waiter.what(), errno);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Reads exactly out.size() bytes from a non-blocking stream.
base::Error ReadFull(SocketWaiter& waiter, int fd, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = recv(fd, out.data(), out.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (base::Error e = waiter.Wait(POLLIN)) return e;
      continue;
    }
    if (n < 0) return base::SystemError("read " + waiter.what(), errno);
    if (n == 0) return base::Wrap(base::ErrEOF, "read " + waiter.what());
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// A socket connecting to server; a TCP connection may still be in progress (FinishConnect).
base::Result<base::UniqueFd> Connect(const base::AddrPort& server, int type) {
  base::Result<base::SockAddr> sa = base::ToSockAddr(server);
  if (!sa.ok()) return sa.error();
  base::UniqueFd fd(socket(sa->storage.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return base::SystemError("socket", errno);
  if (connect(fd.get(), sa->get(), sa->length) == 0) return fd;
  if (errno != EINPROGRESS) return base::SystemError("dial " + server.String(), errno);
  return fd;
}

// Completes a non-blocking TCP connect.
base::Error FinishConnect(SocketWaiter& waiter, int fd) {
  if (base::Error e = waiter.Wait(POLLOUT)) return e;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err == 0 ? base::Error() : base::SystemError("dial " + waiter.what(), err);
}

// The reply with the ID of the query it answers, in the record and in its wire bytes.
Message WithQueryID(Message reply, std::uint16_t id) {
  reply.header.id = id;
  if (reply.wire.size() >= 2) {
    reply.wire[0] = static_cast<std::uint8_t>(id >> 8);
    reply.wire[1] = static_cast<std::uint8_t>(id);
  }
  return reply;
}

base::Result<Message> ExchangeUDP(const base::Context& ctx, const Message& sent,
                                  std::span<const std::uint8_t> wire,
                                  const base::AddrPort& server) {
  base::Result<base::UniqueFd> fd = Connect(server, SOCK_DGRAM);
  if (!fd.ok()) return fd.error();
  SocketWaiter waiter(ctx, fd->get(), "udp " + server.String());
  if (base::Error e = WriteAll(waiter, fd->get(), wire)) return e;
  std::vector<std::uint8_t> buf(kMaxMessage);
  for (;;) {
    const ssize_t n = recv(fd->get(), buf.data(), buf.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (base::Error e = waiter.Wait(POLLIN)) return e;
      continue;
    }
    if (n < 0) return base::SystemError("read " + waiter.what(), errno);
    base::Result<Message> reply =
        Unpack(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    // Anything but the answer to this query is skipped: a forged or late datagram must not end
    // the exchange.
    if (reply.ok() && ReplyMatches(sent, *reply)) return std::move(*reply);
  }
}

base::Result<Message> ExchangeTCP(const base::Context& ctx, const Message& sent,
                                  std::span<const std::uint8_t> wire,
                                  const base::AddrPort& server) {
  if (wire.size() > kMaxMessage) return base::Error::New("DNS query is too large for TCP");
  base::Result<base::UniqueFd> fd = Connect(server, SOCK_STREAM);
  if (!fd.ok()) return fd.error();
  SocketWaiter waiter(ctx, fd->get(), "tcp " + server.String());
  if (base::Error e = FinishConnect(waiter, fd->get())) return e;
  std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(wire.size() >> 8),
                                   static_cast<std::uint8_t>(wire.size())};
  framed.insert(framed.end(), wire.begin(), wire.end());
  if (base::Error e = WriteAll(waiter, fd->get(), framed)) return e;
  std::array<std::uint8_t, 2> length{};
  if (base::Error e = ReadFull(waiter, fd->get(), length)) return e;
  const std::size_t size = (std::size_t{length[0]} << 8) | length[1];
  if (size < kMinReplySize) return base::Errorf("DNS reply over TCP is {} bytes", size);
  std::vector<std::uint8_t> buf(size);
  if (base::Error e = ReadFull(waiter, fd->get(), buf)) return e;
  base::Result<Message> reply = Unpack(buf);
  if (!reply.ok()) return reply.error();
  if (!ReplyMatches(sent, *reply)) return base::Error::New("DNS reply does not match the query");
  return std::move(*reply);
}

}  // namespace

bool ReplyMatches(const Message& query, const Message& reply) {
  if (reply.header.id != query.header.id || !reply.header.response) return false;
  if (reply.question.size() != query.question.size()) return false;
  for (std::size_t i = 0; i < query.question.size(); ++i) {
    const Question& a = query.question[i];
    const Question& b = reply.question[i];
    if (a.type != b.type || a.klass != b.klass || !EqualNames(a.name, b.name)) return false;
  }
  return true;
}

base::Result<Message> Exchange(const base::Context& parent, const Message& query,
                               const base::AddrPort& server, Transport transport) {
  auto [ctx, cancel] = base::WithTimeout(parent, kDefaultExchangeTimeout);
  Message sent = query;
  sent.header.id = RandomID();
  base::Result<std::vector<std::uint8_t>> wire = Pack(sent);
  if (!wire.ok()) return wire.error();
  base::Result<Message> reply = transport == Transport::kUDP
                                    ? ExchangeUDP(ctx, sent, *wire, server)
                                    : ExchangeTCP(ctx, sent, *wire, server);
  cancel();
  if (!reply.ok()) return reply.error();
  return WithQueryID(std::move(*reply), query.header.id);
}

}  // namespace cv::dnsmsg
