// The commands a component's loop runs: an Event names its type, carries what that type works
// on and the Completion that its poster waits for. Everything an event refers to is shared with
// it (never the poster's stack), so a poster that returns once the event is complete frees
// nothing the loop still holds.
#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "pkg/msg/report.h"
#include "pkg/msg/request.h"
#include "pkg/msg/status.h"
#include "pkg/uplink/rpc.h"

namespace cv::component {

// One of the ten component events; equal when both texts are.
struct EventType {
  std::string_view name;
  std::string_view gerund;  // starts the texts of failures and late waits: "Setting up failed: x"

  friend bool operator==(const EventType&, const EventType&) = default;
};

inline constexpr EventType EventTypeSetup{"Setup", "Setting up"};
inline constexpr EventType EventTypeCleanup{"Cleanup", "Cleaning up"};
inline constexpr EventType EventTypeStart{"Start", "Starting"};
inline constexpr EventType EventTypeStop{"Stop", "Stopping"};
inline constexpr EventType EventTypeReset{"Reset", "Resetting"};
inline constexpr EventType EventTypeUpdate{"Update", "Updating"};
inline constexpr EventType EventTypeGetReport{"Get report", "Getting report"};
inline constexpr EventType EventTypeQuery{"Query", "Querying"};
inline constexpr EventType EventTypeGetStatus{"Get status", "Getting status"};
inline constexpr EventType EventTypeUplinkRPC{"Uplink RPC", "Dispatching Uplink RPC"};

// Counts the events a poster waits for and keeps the first error one of them gave. Any thread.
// Done notifies after unlocking, so whoever marks it done holds a share of it (as events do).
class Completion {
 public:
  explicit Completion(int count = 0) : count_(count) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Counts n more events.
  void Add(int n);
  // Marks one event run; err (when set and the first) goes to the error slot.
  void Done(base::Error err = {});
  // Blocks until every counted event has run.
  void Wait();
  // Like Wait, but gives up after d (false).
  bool WaitFor(base::Duration d);
  // Like Wait, but gives up when ctx ends (false).
  bool Wait(const base::Context& ctx);
  base::Error Err() const;

 private:
  mutable base::Mutex mu_;
  base::CondVar zero_;
  int count_ GUARDED_BY(mu_);
  base::Error err_ GUARDED_BY(mu_);
};

// A document that several components fill, one at a time under mu.
template <class Document>
struct Collection {
  base::Mutex mu;
  Document document;
};
using ReportCollection = Collection<msg::Report>;
using StatusCollection = Collection<msg::Status>;

using EventPayload = std::variant<std::monostate, std::shared_ptr<const msg::Request>,
                                  std::shared_ptr<ReportCollection>,
                                  std::shared_ptr<StatusCollection>, uplink::RPCRequest>;

struct Event {
  EventType type;
  EventPayload payload;
  std::shared_ptr<Completion> completion;  // always present

  std::string_view String() const { return type.name; }
};

Event NewOnSetupRequest(std::shared_ptr<Completion> completion);
Event NewOnCleanupRequest(std::shared_ptr<Completion> completion);
Event NewOnStartRequest(std::shared_ptr<Completion> completion);
Event NewOnStopRequest(std::shared_ptr<Completion> completion);
Event NewOnResetRequest(std::shared_ptr<Completion> completion);
Event NewOnUpdateRequest(std::shared_ptr<const msg::Request> request,
                         std::shared_ptr<Completion> completion);
Event NewOnGetReportRequest(std::shared_ptr<ReportCollection> report,
                            std::shared_ptr<Completion> completion);
Event NewOnQueryRequest(std::shared_ptr<Completion> completion);
Event NewOnGetStatusRequest(std::shared_ptr<StatusCollection> status,
                            std::shared_ptr<Completion> completion);
Event NewOnUplinkRPCRequest(uplink::RPCRequest request, std::shared_ptr<Completion> completion);

}  // namespace cv::component
