// Binding: one STUN Binding transaction over UDP. It sends a request, retransmits on a jittered,
// growing timer until its deadline, collects the answers (each matched to its request by
// transaction ID) and reports the one with the lowest round-trip time once enough have come.
// The machine runs on a strand (fsm::StrandLoop); other threads only post to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/netip.h"
#include "base/result.h"
#include "logging/logger.h"
#include "pkg/fsm/fsm.h"
#include "pkg/fsm/strand_loop.h"
#include "pkg/stun/message.h"
#include "pkg/stun/resolver.h"
#include "pkg/stun/timing.h"
#include "pkg/stun/uri.h"

namespace cv::stun {

// Receives the STUN response to a request, with its source.
using ReceiverFn = std::function<base::Error(const Message& message, const base::AddrPort& from)>;

// Sends a STUN message from a local socket and passes the first response with the message's
// transaction ID that arrives within Timing::request_deadline to the receiver.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error WriteSTUNTo(const Message& message, const base::AddrPort& to,
                                  ReceiverFn receiver) = 0;
};

inline constexpr int kRoleConflictCode = 487;

// A failed transaction carries the last error response it received, with its source, when
// there was one. An error response 487 whose MESSAGE-INTEGRITY verifies with the request's
// password ends the transaction at once.
struct BindingRes {
  std::optional<Message> msg;
  base::AddrPort remote_address;
  std::optional<base::AddrPort> mapped_address;  // none for error responses
  std::chrono::nanoseconds rtt{0};
  base::Error err;
};

using BindingResultHandlerFn = std::function<void(const BindingRes& result)>;

struct BindingConfig {
  logging::Logger logger;         // none: discards everything
  std::optional<URI> server_url;  // resolved through `resolver`
  base::AddrPort server_addr;     // used without server_url
  std::string network;            // "udp", "udp4", "udp6"; empty: "udp"
  std::uint32_t priority = 0;     // 0: no PRIORITY
  std::string username;           // empty: no USERNAME
  std::string password;           // empty: no MESSAGE-INTEGRITY
  std::optional<std::uint64_t> ice_controlling;
  std::optional<std::uint64_t> ice_controlled;
  bool use_candidate = false;
  int required_successes = 0;  // 0: DefaultTiming
  std::optional<std::chrono::nanoseconds> request_timeout;
  std::optional<std::chrono::nanoseconds> initial_retry_interval;  // must be positive
  std::shared_ptr<Writer> writer;
  BindingResultHandlerFn result_handler;
  std::shared_ptr<fsm::Strand> strand;  // none: a new strand of the executor
  std::shared_ptr<Resolver> resolver;   // none: the executor's asynchronous resolver
};

class Binding : public std::enable_shared_from_this<Binding> {
 public:
  // Use SendBinding.
  explicit Binding(BindingConfig config);
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  // Starts the loop and posts "Execute Request". Called once.
  void Exec();
  // Posts "Cancel Request" and waits until the loop has ended; at once on an ended one. Never
  // from the binding's own strand or its result handler.
  void Cancel();
  // Posts "Cancel Request" and runs done once the loop has ended, without waiting.
  void CancelThen(std::function<void()> done);
  bool Done() const { return loop_->Done(); }

  // The receiver handed to the writer with every request (on the demultiplexer's thread).
  base::Error HandleResponse(const Message& message, const base::AddrPort& from);

 private:
  friend base::Result<std::shared_ptr<Binding>> SendBinding(BindingConfig config);
  struct Exchange {
    Message req;
    fsm::LoopClock::time_point time_sent;
    std::optional<BindingRes> res;
  };

  void Build();
  base::Error SendNextRequest();
  base::Result<Message> BuildRequest(int n) const;
  void StartTimer();
  void StopTimer();
  base::Error ProcessResponse(const Message& msg, const base::AddrPort& from,
                              fsm::LoopClock::time_point at);
  const BindingRes* FindRoleConflict(const Message& msg) const;
  BindingRes WithLastErrorResponse(BindingRes res) const;
  const BindingRes* FindBestResponse();
  void Notify(const BindingRes& res);
  fsm::Transition AfterSend(base::Error err, fsm::State next);

  BindingConfig config_;
  logging::Logger log_;
  std::vector<Exchange> exchanges_;
  base::AddrPort server_addr_;
  bool server_resolved_ = false;
  int reqs_sent_ = 0;
  int required_successes_;
  fsm::LoopClock::time_point deadline_;
  std::chrono::nanoseconds next_interval_;
  std::shared_ptr<fsm::StrandTimer> timer_;
  fsm::FSM machine_;
  std::shared_ptr<fsm::StrandLoop> loop_;
};

// Creates the binding and calls Exec. Fails only without server (neither URI nor address): "no
// STUN server address/URL provided". A server name is resolved asynchronously once the binding
// runs; a failure ends it with "failed to resolve STUN server: %s: %s".
base::Result<std::shared_ptr<Binding>> SendBinding(BindingConfig config);

}  // namespace cv::stun
