// UAPIServer: the tunnel interface's accept task for the engine's UAPI listener. Each accepted
// connection is served by the handler (the engine's IpcHandle) on a thread of its own until the
// client hangs up. A connection from this process (the interface's own control client) is served
// at once, always; of the connections from other processes at most kMaxUAPIConnections are served
// at a time and the others wait in order of arrival, so idle outside clients can neither hold up
// the agent's configuration nor grow the threads without bound.
//
// Threads: its own accept thread and the connection threads; Close may be called from any thread
// but a connection's, once or more.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "base/on_demand_pool.h"
#include "logging/logger.h"
#include "wireguard/ipc/uapi.h"

namespace cv::component::wireguard {

inline constexpr std::size_t kMaxUAPIConnections = 4;

class UAPIServer {
 public:
  using Handler = std::function<void(const std::shared_ptr<::cv::wireguard::ipc::UAPIConn>&)>;

  // Starts accepting at once.
  UAPIServer(std::shared_ptr<::cv::wireguard::ipc::UAPIListener> listener, Handler handler,
             logging::Logger log);
  ~UAPIServer();
  UAPIServer(const UAPIServer&) = delete;
  UAPIServer& operator=(const UAPIServer&) = delete;

  // Closes the listener and every connection, served or waiting, and returns once their
  // threads have ended.
  void Close();

 private:
  void Run();
  void Serve(const std::shared_ptr<::cv::wireguard::ipc::UAPIConn>& conn);

  const std::shared_ptr<::cv::wireguard::ipc::UAPIListener> listener_;
  const Handler handler_;
  const logging::Logger log_;
  std::once_flag close_once_;
  std::atomic<bool> closing_{false};
  base::Mutex mu_;  // guards conns_
  std::set<std::shared_ptr<::cv::wireguard::ipc::UAPIConn>> conns_ GUARDED_BY(mu_);
  base::OnDemandPool own_;      // unbounded: the interface's transactions never wait
  base::OnDemandPool outside_;  // kMaxUAPIConnections
  std::jthread accept_task_;
};

}  // namespace cv::component::wireguard
