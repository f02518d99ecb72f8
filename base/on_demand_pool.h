// OnDemandPool: threads that run blocking jobs, at most `max_threads` at once. A thread starts
// when a job finds no idle one and ends after it has been idle for the linger time, so a quiet
// pool keeps no threads. Submit applies back-pressure (it waits while `capacity` submitted jobs
// wait); Post never waits, for callers that must not block (coroutines, timers). Safe from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>

#include "base/context.h"
#include "base/executor.h"
#include "base/mutex.h"
#include "base/time.h"

namespace cv::base {

class OnDemandPool {
 public:
  static constexpr Duration kDefaultLinger = std::chrono::seconds(10);

  // The pool's threads carry thread_name; max_threads at least 1; capacity bounds the submitted
  // jobs waiting.
  OnDemandPool(std::string thread_name, std::size_t max_threads,
               std::size_t capacity = std::numeric_limits<std::size_t>::max(),
               Duration linger = kDefaultLinger);
  ~OnDemandPool();
  OnDemandPool(const OnDemandPool&) = delete;
  OnDemandPool& operator=(const OnDemandPool&) = delete;

  // Waits for room; false when ctx ends first or the pool is closed.
  bool Submit(const Context& ctx, std::function<void()> job);
  // At once; false once the pool is closed.
  bool Post(std::function<void()> job);
  // Runs what is queued, then ends and joins the threads. Later calls do nothing.
  void Close();
  // The most threads the pool runs at once.
  std::size_t MaxThreads() const { return max_threads_; }
  // The threads that exist now, idle or running a job.
  std::size_t ThreadCount() const;

 private:
  struct Job {
    bool submitted = false;
    std::function<void()> fn;
  };
  struct Worker {
    std::jthread thread;
    bool ended = false;
  };
  // Queues job and wakes an idle thread or starts one; under mu_. Moves the threads that have
  // ended to `ended`, for the caller to join once it has released mu_.
  void QueueLocked(Job job, std::list<Worker>& ended) REQUIRES(mu_);
  void Work(Worker* self);

  const std::string thread_name_;
  const std::size_t max_threads_;
  const std::size_t capacity_;
  const Duration linger_;
  mutable base::Mutex mu_;
  base::CondVar work_cv_;
  base::CondVar room_cv_;
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  std::size_t submitted_ GUARDED_BY(mu_) = 0;
  std::size_t idle_ GUARDED_BY(mu_) = 0;  // threads waiting for a job
  std::size_t live_ GUARDED_BY(mu_) = 0;  // threads not yet ended
  bool closed_ GUARDED_BY(mu_) = false;
  // Stable addresses: each thread marks its own entry ended; ended ones are joined by the next
  // start or by Close.
  std::list<Worker> workers_ GUARDED_BY(mu_);
};

// Runs job on pool and completes token with true once it has run, false when the pool was
// closed; the completion runs on the token's executor (a coroutine's), else the process's.
template <class Token>
auto AsyncRunOnPool(OnDemandPool& pool, std::function<void()> job, Token&& token) {
  return boost::asio::async_initiate<Token, void(bool)>(
      [&pool, job = std::move(job)](auto handler) mutable {
        auto executor =
            boost::asio::get_associated_executor(handler, Executor::Get().io().get_executor());
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto done = [executor, shared](bool ran) {
          boost::asio::dispatch(executor, [shared, ran]() mutable { (*shared)(ran); });
        };
        if (!pool.Post([job = std::move(job), done] {
              job();
              done(true);
            })) {
          done(false);
        }
      },
      token);
}

}  // namespace cv::base
