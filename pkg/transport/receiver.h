// How a packet receiver is handed to a transport. A receiver owns the packets it is given, also
// when it fails: it moves out those it keeps, and the handles it leaves behind are released by
// the caller's slots (a BorrowedPacket releases itself when overwritten or destroyed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "pkg/transport/borrowed_packet.h"

namespace cv::transport {

// Receives one datagram.
using PacketReceiver = std::function<base::Error(RoutedPacket packet)>;

// Receives a batch of datagrams. Copies of a receiver share one function and one Identity, so
// a transport can tell whether two registrations name the same receiver.
class PacketBatchReceiver {
 public:
  using Function = std::function<base::Error(std::span<RoutedPacket> packets)>;

  PacketBatchReceiver() = default;
  // Any function of a packet list returning an error; an empty one makes an empty receiver.
  template <class F, class = std::enable_if_t<
                         !std::is_same_v<std::decay_t<F>, PacketBatchReceiver> &&
                         std::is_invocable_r_v<base::Error, F&, std::span<RoutedPacket>>>>
  PacketBatchReceiver(F&& fn) {  // NOLINT: implicit, so lambdas convert
    Function function(std::forward<F>(fn));
    if (function) fn_ = std::make_shared<const Function>(std::move(function));
  }

  base::Error operator()(std::span<RoutedPacket> packets) const { return (*fn_)(packets); }
  explicit operator bool() const { return fn_ != nullptr; }
  // Non-zero for a receiver, the same for its copies, distinct for separately made receivers.
  std::uintptr_t Identity() const { return reinterpret_cast<std::uintptr_t>(fn_.get()); }

 private:
  std::shared_ptr<const Function> fn_;
};

struct ReceiverRegistration {
  PacketBatchReceiver receiver;
  std::uintptr_t receiver_id = 0;  // 0: none given

  // Fills a missing receiver_id with the receiver's Identity; a registration without receiver,
  // or with an id, is left unchanged.
  void Normalize();
};

}  // namespace cv::transport
