#include "pkg/relay/coalescing_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cv::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected pair of loopback sockets; the writing end under the coalescing layer.
struct Pair {
  asio::io_context io;
  CoalescingStream<tcp::socket> writer{io};
  tcp::socket reader{io};

  explicit Pair(int buffer_bytes = 0) {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    if (buffer_bytes > 0) acceptor.set_option(asio::socket_base::receive_buffer_size(buffer_bytes));
    writer.next_layer().connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    if (buffer_bytes > 0) {
      writer.next_layer().set_option(asio::socket_base::send_buffer_size(buffer_bytes));
    }
  }
  void Poll() {
    io.restart();
    while (io.poll() > 0) {
    }
  }
};

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(CoalescingStreamTest, WritesFromBothSidesArriveInOrderOfAppending) {
  Pair pair;
  const std::string a(100000, 'a'), b(300, 'b'), c(5, 'c');
  std::vector<std::string> done;
  auto flush = [&](std::string name) -> asio::awaitable<void> {
    boost::system::error_code ec = co_await pair.writer.Flush();
    done.push_back(ec ? name + " failed" : name);
  };
  pair.writer.Append(Bytes(a));
  asio::co_spawn(pair.io, flush("a"), asio::detached);
  // A stream-level write, as the WebSocket's own control frames are written, while a flush runs.
  asio::async_write(pair.writer, asio::buffer(b), [&](boost::system::error_code ec, std::size_t n) {
    done.push_back(!ec && n == b.size() ? "b" : "b failed");
  });
  pair.writer.Append(Bytes(c));
  asio::co_spawn(pair.io, flush("c"), asio::detached);
  pair.Poll();
  std::string got(a.size() + b.size() + c.size(), '\0');
  asio::read(pair.reader, asio::buffer(got));
  EXPECT_EQ(got, a + b + c);
  pair.Poll();
  EXPECT_EQ(done.size(), 3u);
  for (const char* name : {"a", "b", "c"}) {
    EXPECT_EQ(std::count(done.begin(), done.end(), name), 1) << name;
  }
}

TEST(CoalescingStreamTest, AFailedWriteFailsItsFlushAndEveryLaterOne) {
  Pair pair(4096);
  pair.writer.Append(std::vector<std::uint8_t>(8 << 20, 1));  // more than the socket buffers take
  boost::system::error_code first, later;
  bool first_done = false, later_done = false;
  asio::co_spawn(
      pair.io,
      [&]() -> asio::awaitable<void> {
        first = co_await pair.writer.Flush();
        first_done = true;
      },
      asio::detached);
  pair.Poll();
  ASSERT_FALSE(first_done);  // the reader reads nothing: the write waits
  pair.writer.next_layer().close();
  pair.Poll();
  ASSERT_TRUE(first_done);
  EXPECT_TRUE(first);
  pair.writer.Append(Bytes("more"));
  asio::co_spawn(
      pair.io,
      [&]() -> asio::awaitable<void> {
        later = co_await pair.writer.Flush();
        later_done = true;
      },
      asio::detached);
  pair.Poll();
  ASSERT_TRUE(later_done);
  EXPECT_EQ(later, first);
}

}  // namespace
}  // namespace cv::relay
