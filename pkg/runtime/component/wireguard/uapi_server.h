// UAPIServer: the tunnel interface's accept task for the engine's UAPI listener. Each accepted
// connection is served by the handler (the engine's IpcHandle) on a thread of its own until the
// client hangs up. A connection from this process (the interface's own control client) is served
// at once, always; of the connections from other processes at most kMaxUAPIConnections are served
// at a time and the others wait in order of arrival, so idle outside clients can neither hold up
// the agent's configuration nor grow the threads without bound.
//
// A failed accept (out of descriptors or memory) is passing: the task tries again after a pause
// that doubles while failures repeat, so a failure that stays neither ends the service nor spins
// a core. Close cuts the pause short.
//
// Threads: its own accept thread and the connection threads; Close may be called from any thread
// but a connection's, once or more.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "base/on_demand_pool.h"
#include "base/result.h"
#include "logging/logger.h"
#include "wireguard/ipc/uapi.h"

namespace cv::component::wireguard {

inline constexpr std::size_t kMaxUAPIConnections = 4;

class UAPIServer {
 public:
  using Handler = std::function<void(const std::shared_ptr<::cv::wireguard::ipc::UAPIConn>&)>;
  using Accept = std::function<base::Result<std::shared_ptr<::cv::wireguard::ipc::UAPIConn>>()>;

  // How the accept task takes connections, and its pauses after failures: first_pause after the
  // first of a run of failures, doubled after each further one up to max_pause.
  struct Accepting {
    Accept accept;  // empty: the listener's Accept
    std::chrono::milliseconds first_pause{5};
    std::chrono::milliseconds max_pause{1000};
  };

  // Starts accepting at once.
  UAPIServer(std::shared_ptr<::cv::wireguard::ipc::UAPIListener> listener, Handler handler,
             logging::Logger log);
  // The same with the accepting replaced, for tests; Close still closes listener.
  UAPIServer(std::shared_ptr<::cv::wireguard::ipc::UAPIListener> listener, Accepting accepting,
             Handler handler, logging::Logger log);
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
  const Accepting accepting_;
  const Handler handler_;
  const logging::Logger log_;
  std::once_flag close_once_;
  std::atomic<bool> closing_{false};  // set under mu_, so that a pause cannot miss it
  base::Mutex mu_;                    // guards conns_
  base::CondVar closed_;              // closing_ became true
  std::set<std::shared_ptr<::cv::wireguard::ipc::UAPIConn>> conns_ GUARDED_BY(mu_);
  base::OnDemandPool own_;      // unbounded: the interface's transactions never wait
  base::OnDemandPool outside_;  // kMaxUAPIConnections
  std::jthread accept_task_;
};

}  // namespace cv::component::wireguard
