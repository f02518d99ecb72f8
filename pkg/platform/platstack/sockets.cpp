#include "pkg/platform/platstack/sockets.h"

#include "base/mutex.h"

namespace cv::platstack {

namespace {

// Bumps the change count, wakes one or every blocking call and posts the parked operations.
void Signal(SocketSignal& signal, bool wake_all) {
  std::vector<std::function<void()>> retry;
  {
    base::MutexLock lock(signal.mu);
    ++signal.changes;
    retry.swap(signal.parked);
  }
  if (wake_all) {
    signal.cv.NotifyAll();
  } else {
    signal.cv.NotifyOne();
  }
  for (auto& op : retry) base::Executor::Get().Post(std::move(op));
}

}  // namespace

void SocketSignal::Notify() { Signal(*this, true); }

void SocketSignal::NotifyOne() { Signal(*this, false); }

void CoreState::Register(std::shared_ptr<PcbSocket> socket) {
  PcbSocket* key = socket.get();
  sockets.emplace(key, std::move(socket));
}

void CoreState::Forget(PcbSocket* socket) { sockets.erase(socket); }

err_t CoreState::BindEphemeral(const std::function<err_t(std::uint16_t)>& bind) {
  constexpr int kPorts = kEphemeralPortLast - kEphemeralPortFirst + 1;
  for (int attempt = 0; attempt < kPorts; ++attempt) {
    const auto port = static_cast<std::uint16_t>(kEphemeralPortFirst + next_port_offset);
    next_port_offset = static_cast<std::uint16_t>((next_port_offset + 1) % kPorts);
    const err_t err = bind(port);
    if (err != ERR_USE) return err;
  }
  return ERR_USE;
}

}  // namespace cv::platstack
