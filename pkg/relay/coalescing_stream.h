// A stream layer that gathers writes: bytes are appended to a buffer, and one flush at a time
// sends everything appended so far in a single write to the next layer. Under a TLS stream's
// caller this turns many small messages into a few large TLS records and socket writes. Reads
// pass straight through. Everything runs on the stream's strand.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <utility>
#include <vector>

namespace cv::relay {

template <class NextLayer>
class CoalescingStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;

  template <class... Args>
  explicit CoalescingStream(Args&&... args)
      : next_(std::forward<Args>(args)...),
        idle_(next_.get_executor(), boost::asio::steady_timer::time_point::max()) {}

  executor_type get_executor() { return next_.get_executor(); }
  NextLayer& next_layer() { return next_; }
  const NextLayer& next_layer() const { return next_; }

  // Appends bytes to be sent by the next flush.
  void Append(std::span<const std::uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    appended_ += bytes.size();
  }
  // Room for n more bytes at the end of the pending buffer, to be filled before the next
  // suspension.
  std::span<std::uint8_t> AppendSpace(std::size_t n) {
    const std::size_t at = pending_.size();
    pending_.resize(at + n);
    appended_ += n;
    return {pending_.data() + at, n};
  }

  // Completes once every byte appended before the call has been written, or with the first
  // write error (every later flush fails with it too).
  boost::asio::awaitable<boost::system::error_code> Flush() {
    const std::uint64_t target = appended_;
    while (!error_ && written_ < target) {
      if (flushing_) {
        co_await idle_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        continue;
      }
      flushing_ = true;
      in_flight_.swap(pending_);
      pending_.clear();
      const std::uint64_t end = appended_;
      auto [ec, n] = co_await boost::asio::async_write(
          next_, boost::asio::buffer(in_flight_), boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)n;
      flushing_ = false;
      if (ec) {
        error_ = ec;
      } else {
        written_ = end;
      }
      idle_.cancel();  // wakes every waiter; the expiry stays at the end of time
    }
    co_return error_;
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Appends all of the buffers and completes once they are written.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    const std::size_t size = boost::asio::buffer_size(buffers);
    boost::asio::buffer_copy(boost::asio::buffer(AppendSpace(size).data(), size), buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, size](auto handler) {
          boost::asio::co_spawn(
              next_.get_executor(), Flush(),
              [handler = std::move(handler), size](std::exception_ptr,
                                                   boost::system::error_code ec) mutable {
                std::move(handler)(ec, ec ? 0 : size);
              });
        },
        token);
  }

 private:
  NextLayer next_;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> in_flight_;
  std::uint64_t appended_ = 0;  // bytes ever appended
  std::uint64_t written_ = 0;   // of those, bytes written to the next layer
  bool flushing_ = false;
  boost::system::error_code error_;
  boost::asio::steady_timer idle_;  // cancelled when a flush ends
};

}  // namespace cv::relay
