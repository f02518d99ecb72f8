// ComponentCore's calls: serving the component's methods through a queue and its workers, and the
// component's own calls through the runtime's outbox.
#include <fmt/core.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/time.h"
#include "pkg/noderpc/noderpc.h"
#include "pkg/runtime/component/component_core.h"
#include "pkg/uplink/rpc_error.h"

namespace cv::component {
namespace {

bool ReservedMethod(std::string_view method) {
  return method == noderpc::kMethodNodeRPC || method == noderpc::kMethodNodeRPCRequest;
}

base::Error RPCFailure(uplink::RPCError err) { return uplink::ToError(std::move(err)); }

// Removes id from the connection's inner set, and the set once it is empty.
bool EraseId(std::map<std::uint64_t, std::set<std::string>>& table, std::uint64_t connection_id,
             const std::string& id) {
  auto it = table.find(connection_id);
  if (it == table.end() || it->second.erase(id) == 0) return false;
  if (it->second.empty()) table.erase(it);
  return true;
}

}  // namespace

base::Error ComponentCore::RegisterUplinkMethod(std::string_view method,
                                                uplink::RPCHandler handler) {
  if (method.empty() || ReservedMethod(method) || !handler) {
    return base::Error::New("invalid Uplink RPC method registration");
  }
  MethodRegistrar registrar;
  {
    base::ReaderLock lock(rpc_mu_);
    if (rpc_handlers_.contains(method)) {
      return base::Errorf("Uplink RPC method {} is already registered by {}", method, name_);
    }
    registrar = binding_.register_method;
  }
  if (!registrar) return base::Errorf("component {} has no Uplink RPC registrar", name_);
  CV_RETURN_IF_ERROR(registrar(method));
  base::MutexLock lock(rpc_mu_);
  rpc_handlers_.emplace(std::string(method), std::move(handler));
  return {};
}

base::Error ComponentCore::RegisterPeerMethod(std::string_view method,
                                              uplink::PeerRPCHandler handler) {
  if (!noderpc::ValidPeerMethod(method) || !handler) {
    return base::Error::New("invalid peer RPC method registration");
  }
  MethodRegistrar registrar;
  {
    base::ReaderLock lock(rpc_mu_);
    if (peer_rpc_handlers_.contains(method)) {
      return base::Errorf("peer RPC method {} is already registered by {}", method, name_);
    }
    registrar = binding_.register_peer;
  }
  if (!registrar) return base::Errorf("component {} has no peer RPC registrar", name_);
  CV_RETURN_IF_ERROR(registrar(method));
  base::MutexLock lock(rpc_mu_);
  peer_rpc_handlers_.emplace(std::string(method), std::move(handler));
  return {};
}

bool ComponentCore::HasHandlerLocked(const uplink::RPCRequest& request) const {
  return request.peer ? peer_rpc_handlers_.contains(request.method)
                      : rpc_handlers_.contains(request.method);
}

void ComponentCore::StartRPCWorkers() {
  base::MutexLock lock(rpc_mu_);
  if (rpc_started_) return;
  rpc_started_ = true;
  std::tie(rpc_activation_ctx_, rpc_activation_cancel_) = base::WithCancel(base::Background());
  // A component that serves nothing can still call while started.
  if (rpc_handlers_.empty() && peer_rpc_handlers_.empty()) return;
  rpc_queue_ = base::MakeChan<uplink::RPCRequest>(kRPCQueueCapacity);
  // One count for the period itself, which the stop marks done, and one per request queued.
  rpc_jobs_done_ = std::make_shared<Completion>(1);
}

void ComponentCore::StopRPCWorkers() {
  std::vector<base::CancelFunc> cancels;
  base::CancelFunc end_period;
  base::ChanPtr<uplink::RPCRequest> queue;
  std::shared_ptr<Completion> jobs_done;
  {
    base::MutexLock lock(rpc_mu_);
    if (!rpc_started_) return;
    rpc_started_ = false;
    end_period = std::exchange(rpc_activation_cancel_, {});
    queue = std::exchange(rpc_queue_, nullptr);
    jobs_done = std::exchange(rpc_jobs_done_, nullptr);
    for (const auto& [connection_id, requests] : rpc_active_) {
      for (const auto& [id, cancel] : requests) cancels.push_back(cancel);
    }
    rpc_active_.clear();
    rpc_queued_.clear();
    rpc_canceled_.clear();
  }
  // Called unlocked: a cancel function runs the callbacks of every context made from it.
  for (const base::CancelFunc& cancel : cancels) cancel();
  // Ends the handlers and every own call still waiting; jobs that start later find the period
  // ended and leave their request to the drain below.
  if (end_period) end_period();
  if (jobs_done) {
    jobs_done->Done();
    binding_.watchdog.Await(*jobs_done, [&](base::Duration elapsed) {
      std::multiset<std::string> running;
      {
        base::ReaderLock lock(rpc_mu_);
        running = rpc_running_methods_;
      }
      for (const std::string& method : running) {
        log_.Warnf("Uplink RPC handler {} has not returned after {}", method,
                   base::FormatDuration(elapsed));
      }
    });
  }
  if (!queue) return;
  while (std::optional<uplink::RPCRequest> request = queue->TryRecv()) {
    ReplyRPC(*request, std::nullopt, uplink::InternalError("component stopped"));
  }
}

void ComponentCore::QueueUplinkRequest(const uplink::RPCRequest& request) {
  base::MutexLock lock(rpc_mu_);
  // The components that do not serve the method ignore it.
  if (!HasHandlerLocked(request)) return;
  if (rpc_started_ && rpc_queue_) {
    if (rpc_queue_->TrySend(request)) {
      rpc_queued_[request.connection_id].insert(request.id);
      std::shared_ptr<Completion> done = rpc_jobs_done_;
      done->Add(1);
      std::function<void()> job = [this, period = rpc_activation_ctx_, queue = rpc_queue_, done] {
        RPCJob(period, *queue);
        done->Done();
      };
      lock.Unlock();
      if (!rpc_threads_.Post(std::move(job))) done->Done();  // only once the core is going
      return;
    }
    lock.Unlock();
    ReplyRPC(request, std::nullopt, uplink::ThrottledError("component RPC queue is full"));
    return;
  }
  lock.Unlock();
  ReplyRPC(request, std::nullopt, uplink::DestinationOfflineError("component is not started"));
}

void ComponentCore::RPCJob(const base::Context& period, base::Chan<uplink::RPCRequest>& queue) {
  // The period first: what waits at a stop is left to the stop, which answers it.
  if (period.Done()) return;
  if (std::optional<uplink::RPCRequest> request = queue.TryRecv()) {
    HandleUplinkRequest(period, *request);
  }
}

void ComponentCore::HandleUplinkRequest(const base::Context& period,
                                        const uplink::RPCRequest& request) {
  uplink::RPCHandler handler;
  uplink::PeerRPCHandler peer_handler;
  {
    base::ReaderLock lock(rpc_mu_);
    if (request.peer) {
      auto it = peer_rpc_handlers_.find(request.method);
      if (it == peer_rpc_handlers_.end()) return;
      peer_handler = it->second;
    } else {
      auto it = rpc_handlers_.find(request.method);
      if (it == rpc_handlers_.end()) return;
      handler = it->second;
    }
  }

  auto [ctx, cancel] = base::WithCancel(period);
  {
    base::MutexLock lock(rpc_mu_);
    if (period.Done() || !rpc_started_) {
      // Taken as the period ended: the stop has emptied the tables already.
      lock.Unlock();
      cancel();
      ReplyRPC(request, std::nullopt, uplink::InternalError("component stopped"));
      return;
    }
    EraseId(rpc_queued_, request.connection_id, request.id);
    if (EraseId(rpc_canceled_, request.connection_id, request.id)) {
      lock.Unlock();
      cancel();
      ReplyRPC(request, std::nullopt, uplink::TimeoutError("RPC call canceled"));
      return;
    }
    rpc_active_[request.connection_id][request.id] = cancel;
    rpc_running_methods_.insert(request.method);
  }

  const auto started = std::chrono::steady_clock::now();
  uplink::RPCResult result = request.peer ? peer_handler(ctx, *request.peer, request.params)
                                          : handler(ctx, request.params);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const std::size_t bytes = result.result ? result.result->dump().size() : 0;
  log_.Debugf("Uplink RPC complete: method={} duration={} bytes={} outcome={}", request.method,
              base::FormatDuration(elapsed), bytes,
              result.error ? result.error->code : std::string("success"));

  cancel();
  {
    base::MutexLock lock(rpc_mu_);
    auto active = rpc_active_.find(request.connection_id);
    if (active != rpc_active_.end()) {
      active->second.erase(request.id);
      if (active->second.empty()) rpc_active_.erase(active);
    }
    rpc_running_methods_.erase(rpc_running_methods_.find(request.method));
  }
  ReplyRPC(request, std::move(result.result), std::move(result.error));
}

void ComponentCore::ReplyRPC(const uplink::RPCRequest& request, msg::RawMessage result,
                             std::optional<uplink::RPCError> error) {
  base::ChanPtr<uplink::RPCAction> outbox;
  {
    base::ReaderLock lock(rpc_mu_);
    outbox = binding_.outbox;
  }
  if (!outbox) return;
  uplink::RPCReplyAction reply{request.connection_id, request.id, std::move(result),
                               std::move(error)};
  if (!outbox->TrySend(std::move(reply))) {
    log_.Warnf("Dropping Uplink RPC reply for {} because the outbox is full", request.method);
  }
}

void ComponentCore::CancelUplinkRequest(const uplink::RPCCancellation& cancellation) {
  base::CancelFunc cancel;
  {
    base::MutexLock lock(rpc_mu_);
    auto active = rpc_active_.find(cancellation.connection_id);
    if (active != rpc_active_.end()) {
      auto it = active->second.find(cancellation.id);
      if (it != active->second.end()) cancel = it->second;
    }
    if (!cancel) {
      auto queued = rpc_queued_.find(cancellation.connection_id);
      if (queued != rpc_queued_.end() && queued->second.contains(cancellation.id)) {
        rpc_canceled_[cancellation.connection_id].insert(cancellation.id);
      }
    }
  }
  if (cancel) cancel();
}

void ComponentCore::SetUplinkTransportState(std::uint64_t connection_id, std::string_view state) {
  const std::optional<std::uint64_t> current =
      state == "Up" ? std::optional(connection_id) : std::nullopt;
  std::vector<base::CancelFunc> cancels;
  {
    base::MutexLock lock(rpc_mu_);
    for (auto it = rpc_active_.begin(); it != rpc_active_.end();) {
      if (it->first == current) {
        ++it;
        continue;
      }
      for (const auto& [id, cancel] : it->second) cancels.push_back(cancel);
      it = rpc_active_.erase(it);
    }
    for (auto it = rpc_canceled_.begin(); it != rpc_canceled_.end();) {
      it = it->first == current ? std::next(it) : rpc_canceled_.erase(it);
    }
    for (const auto& [queued_connection, ids] : rpc_queued_) {
      if (queued_connection != current) rpc_canceled_[queued_connection] = ids;
    }
  }
  for (const base::CancelFunc& cancel : cancels) cancel();
}

base::Result<msg::RawMessage> ComponentCore::CallUplinkWithOptions(const base::Context& ctx,
                                                                   std::string_view method,
                                                                   const msg::RawMessage& params,
                                                                   UplinkCallOptions options) {
  base::ChanPtr<uplink::RPCAction> outbox;
  base::Context period;
  {
    base::ReaderLock lock(rpc_mu_);
    if (rpc_started_ && rpc_activation_cancel_) {
      outbox = binding_.outbox;
      period = rpc_activation_ctx_;
    }
  }
  if (!outbox) {
    return RPCFailure(uplink::DestinationOfflineError("component Uplink RPC is unavailable"));
  }

  auto [call_ctx, cancel] =
      loop_.OnLoopThread()
          ? base::WithTimeout(ctx, options.timeout > base::Duration::zero() ? options.timeout
                                                                            : kDefaultCallTimeout)
          : base::WithCancel(ctx);
  // The call ends with the start period; on every way out it is detached and ended.
  struct CallScope {
    base::DoneRegistration period_link;
    base::CancelFunc cancel;
    ~CallScope() {
      period_link.Reset();
      cancel();
    }
  } scope{period.OnDone(cancel), cancel};

  auto response = base::MakeChan<uplink::RPCResult>(1);
  uplink::RPCCallAction action{call_ctx, std::string(method), params, response, options.timeout};
  CV_RETURN_IF_ERROR(outbox->Send(call_ctx, std::move(action)));
  base::Result<uplink::RPCResult> result = response->Recv(call_ctx);
  if (!result.ok()) return result.error();
  if (result->error) return RPCFailure(std::move(*result->error));
  return std::move(result->result);
}

base::Result<msg::RawMessage> ComponentCore::CallUplink(const base::Context& ctx,
                                                        std::string_view method,
                                                        const msg::RawMessage& params) {
  return CallUplinkWithOptions(ctx, method, params, {});
}

base::Result<msg::RawMessage> ComponentCore::CallPeer(const base::Context& ctx,
                                                      std::string_view dst_node_id,
                                                      std::string_view method,
                                                      const msg::RawMessage& params) {
  if (dst_node_id.empty() || !noderpc::ValidPeerMethod(method) || !params) {
    return RPCFailure(uplink::InvalidParamsError("invalid peer RPC call"));
  }
  const base::Json envelope(noderpc::CallParams{
      std::string(noderpc::kVersion), std::string(dst_node_id), std::string(method), params});
  // What the connection will write: text that cannot be encoded fails here, not there.
  if (base::Result<std::string> text = base::DumpJson(envelope); !text.ok()) {
    return RPCFailure(
        uplink::InternalError(fmt::format("encoding peer RPC call: {}", text.error())));
  }
  return CallUplink(ctx, noderpc::kMethodNodeRPC, envelope);
}

}  // namespace cv::component
