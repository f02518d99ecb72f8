#include "base/on_demand_pool.h"

#include <algorithm>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace cv::base {

OnDemandPool::OnDemandPool(std::string thread_name, std::size_t max_threads, std::size_t capacity,
                           Duration linger)
    : thread_name_(std::move(thread_name)),
      max_threads_(std::max<std::size_t>(1, max_threads)),
      capacity_(capacity),
      linger_(linger) {}

OnDemandPool::~OnDemandPool() { Close(); }

bool OnDemandPool::Submit(const Context& ctx, std::function<void()> job) {
  DoneRegistration wake = ctx.OnDone([this] {
    base::MutexLock lock(mu_);
    room_cv_.NotifyAll();
  });
  std::list<Worker> ended;
  {
    base::MutexLock lock(mu_);
    room_cv_.Wait(lock,
                  [&]() REQUIRES(mu_) { return closed_ || ctx.Done() || submitted_ < capacity_; });
    if (closed_ || ctx.Done()) return false;
    ++submitted_;
    QueueLocked({true, std::move(job)}, ended);
  }
  for (Worker& w : ended) w.thread.join();
  return true;
}

std::size_t OnDemandPool::ThreadCount() const {
  base::MutexLock lock(mu_);
  return live_;
}

bool OnDemandPool::Post(std::function<void()> job) {
  std::list<Worker> ended;
  {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    QueueLocked({false, std::move(job)}, ended);
  }
  for (Worker& w : ended) w.thread.join();
  return true;
}

void OnDemandPool::QueueLocked(Job job, std::list<Worker>& ended) {
  jobs_.push_back(std::move(job));
  if (jobs_.size() > idle_ && live_ < max_threads_) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), workers_, it);
      it = next;
    }
    Worker& worker = workers_.emplace_back();
    ++live_;
    worker.thread = std::jthread([this, self = &worker] { Work(self); });
    return;
  }
  work_cv_.NotifyOne();
}

void OnDemandPool::Close() {
  std::list<Worker> workers;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    workers.swap(workers_);
  }
  work_cv_.NotifyAll();
  room_cv_.NotifyAll();
  for (Worker& w : workers) w.thread.join();
}

void OnDemandPool::Work(Worker* self) {
  SetThreadName(thread_name_);
  base::MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    work_cv_.WaitFor(lock, linger_, [&]() REQUIRES(mu_) { return closed_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) {  // closed and drained, or idle for the linger time
      self->ended = true;
      --live_;
      return;
    }
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    if (job.submitted) {
      --submitted_;
      room_cv_.NotifyOne();
    }
    lock.Unlock();
    job.fn();
    job.fn = nullptr;  // released before the lock: what it holds may post to this pool
    lock.Lock();
  }
}

}  // namespace cv::base
