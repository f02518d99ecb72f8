#include "pkg/runtime/component/dns/handler_pool.h"

#include <algorithm>

namespace cv::component::dns {

HandlerPool::HandlerPool(std::size_t workers, std::size_t capacity)
    : capacity_(capacity),
      inventory_wait_budget_(
          std::make_shared<InventoryWaitBudget>(std::max<std::size_t>(1, workers))) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, workers); ++i) {
    workers_.emplace_back([this] { Work(); });
  }
}

HandlerPool::~HandlerPool() { Close(); }

bool HandlerPool::Submit(const base::Context& ctx, std::function<void()> job) {
  base::DoneRegistration wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    room_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [&] { return closed_ || ctx.Done() || submitted_ < capacity_; });
  if (closed_ || ctx.Done()) return false;
  ++submitted_;
  jobs_.push_back({true, std::move(job)});
  work_cv_.notify_one();
  return true;
}

base::Context HandlerPool::WithInventoryWaitBudget(const base::Context& ctx) const {
  return dns::WithInventoryWaitBudget(ctx, inventory_wait_budget_);
}

bool HandlerPool::Post(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  jobs_.push_back({false, std::move(job)});
  work_cv_.notify_one();
  return true;
}

void HandlerPool::Close() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    workers.swap(workers_);
  }
  work_cv_.notify_all();
  room_cv_.notify_all();
  for (std::thread& t : workers) t.join();
}

void HandlerPool::Work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // closed and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
      if (job.submitted) {
        --submitted_;
        room_cv_.notify_one();
      }
    }
    job.fn();
  }
}

}  // namespace cv::component::dns
