#include "pkg/runtime/component/events.h"

#include <stdexcept>
#include <utility>

#include "base/mutex.h"

namespace cv::component {

void Completion::Add(int n) {
  bool zero;
  {
    base::MutexLock lock(mu_);
    if (count_ + n < 0) throw std::logic_error("negative completion counter");
    count_ += n;
    zero = count_ == 0;
  }
  if (zero) zero_.NotifyAll();
}

void Completion::Done(base::Error err) {
  bool zero;
  {
    base::MutexLock lock(mu_);
    if (count_ == 0) throw std::logic_error("negative completion counter");
    if (err && !err_) err_ = std::move(err);
    zero = --count_ == 0;
  }
  if (zero) zero_.NotifyAll();
}

void Completion::Wait() {
  base::MutexLock lock(mu_);
  zero_.Wait(lock, [&]() REQUIRES(mu_) { return count_ == 0; });
}

bool Completion::WaitFor(base::Duration d) {
  base::MutexLock lock(mu_);
  return zero_.WaitFor(lock, d, [&]() REQUIRES(mu_) { return count_ == 0; });
}

bool Completion::Wait(const base::Context& ctx) {
  // Destroyed after the lock is released: Reset may wait for the callback, which takes mu_.
  base::DoneRegistration wake = ctx.OnDone([this] {
    { base::MutexLock lock(mu_); }
    zero_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  zero_.Wait(lock, [&]() REQUIRES(mu_) { return count_ == 0 || ctx.Done(); });
  return count_ == 0;
}

base::Error Completion::Err() const {
  base::MutexLock lock(mu_);
  return err_;
}

Event NewOnSetupRequest(std::shared_ptr<Completion> completion) {
  return {EventTypeSetup, {}, std::move(completion)};
}
Event NewOnCleanupRequest(std::shared_ptr<Completion> completion) {
  return {EventTypeCleanup, {}, std::move(completion)};
}
Event NewOnStartRequest(std::shared_ptr<Completion> completion) {
  return {EventTypeStart, {}, std::move(completion)};
}
Event NewOnStopRequest(std::shared_ptr<Completion> completion) {
  return {EventTypeStop, {}, std::move(completion)};
}
Event NewOnResetRequest(std::shared_ptr<Completion> completion) {
  return {EventTypeReset, {}, std::move(completion)};
}
Event NewOnUpdateRequest(std::shared_ptr<const msg::Request> request,
                         std::shared_ptr<Completion> completion) {
  return {EventTypeUpdate, std::move(request), std::move(completion)};
}
Event NewOnGetReportRequest(std::shared_ptr<ReportCollection> report,
                            std::shared_ptr<Completion> completion) {
  return {EventTypeGetReport, std::move(report), std::move(completion)};
}
Event NewOnQueryRequest(std::shared_ptr<Completion> completion) {
  return {EventTypeQuery, {}, std::move(completion)};
}
Event NewOnGetStatusRequest(std::shared_ptr<StatusCollection> status,
                            std::shared_ptr<Completion> completion) {
  return {EventTypeGetStatus, std::move(status), std::move(completion)};
}
Event NewOnUplinkRPCRequest(uplink::RPCRequest request, std::shared_ptr<Completion> completion) {
  return {EventTypeUplinkRPC, std::move(request), std::move(completion)};
}

}  // namespace cv::component
