#include "pkg/runtime/component/wireguard/uapi_server.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace cv::component::wireguard {

namespace ipc = ::cv::wireguard::ipc;

namespace {

// accepting, taking its connections from listener when it names no other way.
UAPIServer::Accepting WithListener(UAPIServer::Accepting accepting, ipc::UAPIListener& listener) {
  if (!accepting.accept) accepting.accept = [&listener] { return listener.Accept(); };
  return accepting;
}

}  // namespace

UAPIServer::UAPIServer(std::shared_ptr<ipc::UAPIListener> listener, Handler handler,
                       logging::Logger log)
    : UAPIServer(std::move(listener), Accepting{}, std::move(handler), std::move(log)) {}

UAPIServer::UAPIServer(std::shared_ptr<ipc::UAPIListener> listener, Accepting accepting,
                       Handler handler, logging::Logger log)
    : listener_(std::move(listener)),
      accepting_(WithListener(std::move(accepting), *listener_)),
      handler_(std::move(handler)),
      log_(std::move(log)),
      own_("wg-uapi-own", std::numeric_limits<std::size_t>::max()),
      outside_("wg-uapi-conn", kMaxUAPIConnections),
      accept_task_([this] {
        base::SetThreadName("wg-uapi-accept");
        Run();
      }) {}

UAPIServer::~UAPIServer() { Close(); }

void UAPIServer::Close() {
  std::call_once(close_once_, [this] {
    {
      base::MutexLock lock(mu_);
      closing_ = true;
    }
    closed_.NotifyAll();
    listener_->Close().IgnoreError();  // always succeeds
    if (accept_task_.joinable()) accept_task_.join();
    std::vector<std::shared_ptr<ipc::UAPIConn>> conns;
    {
      base::MutexLock lock(mu_);
      conns.assign(conns_.begin(), conns_.end());
    }
    // A client that keeps its connection open must not hold up the teardown; a waiting one is
    // then served at once and ends.
    for (const std::shared_ptr<ipc::UAPIConn>& conn : conns) conn->Close();
    own_.Close();
    outside_.Close();
  });
}

void UAPIServer::Run() {
  log_.Debug("Starting UAPI listener");
  std::chrono::milliseconds pause{0};  // none while accepts succeed
  while (!closing_) {
    base::Result<std::shared_ptr<ipc::UAPIConn>> conn = accepting_.accept();
    if (!conn.ok()) {
      if (closing_) break;
      // Once per run of failures: a failure that stays must not flood the log.
      if (pause == std::chrono::milliseconds::zero()) {
        log_.Warnf("Error accepting UAPI connection: {}", conn.error());
        pause = accepting_.first_pause;
      } else {
        pause = std::min(pause * 2, accepting_.max_pause);
      }
      base::MutexLock lock(mu_);
      closed_.WaitFor(lock, pause, [this] { return closing_.load(); });
      continue;
    }
    pause = std::chrono::milliseconds::zero();
    std::shared_ptr<ipc::UAPIConn> accepted = *std::move(conn);
    {
      base::MutexLock lock(mu_);
      conns_.insert(accepted);
    }
    base::OnDemandPool& pool = accepted->FromThisProcess() ? own_ : outside_;
    // Never refused: the pools close only after this task has ended.
    pool.Post([this, accepted] { Serve(accepted); });
  }
  log_.Debug("Stopping UAPI listener");
}

void UAPIServer::Serve(const std::shared_ptr<ipc::UAPIConn>& conn) {
  handler_(conn);
  conn->Close();  // the client sees the end even when the handler stopped early
  base::MutexLock lock(mu_);
  conns_.erase(conn);
}

}  // namespace cv::component::wireguard
