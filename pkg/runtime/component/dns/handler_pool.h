// HandlerPool: the fixed threads that run the (blocking) query handler for one pair of
// listeners. The UDP reader submits with back-pressure (it waits while its share of the queue
// is full); the TCP connections, coroutines that must not block, post and await the end of the
// job (at most one job per connection). Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>

#include "base/context.h"
#include "base/executor.h"
#include "pkg/runtime/component/dns/inventory_wait_budget.h"

namespace cv::component::dns {

class HandlerPool {
 public:
  // workers at least 1; capacity bounds the submitted jobs waiting.
  HandlerPool(std::size_t workers, std::size_t capacity);
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Waits for room; false when ctx ends first or the pool is closed.
  bool Submit(const base::Context& ctx, std::function<void()> job);
  // At once; false once the pool is closed.
  bool Post(std::function<void()> job);
  // Runs what is queued, then ends and joins the workers. Later calls do nothing.
  void Close();
  // ctx with the pool's budget of workers that may wait on an inventory refresh.
  base::Context WithInventoryWaitBudget(const base::Context& ctx) const;

 private:
  struct Job {
    bool submitted = false;
    std::function<void()> fn;
  };
  void Work();

  const std::size_t capacity_;
  const std::shared_ptr<InventoryWaitBudget> inventory_wait_budget_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable room_cv_;
  std::deque<Job> jobs_;
  std::size_t submitted_ = 0;
  bool closed_ = false;
  std::vector<std::thread> workers_;
};

// Runs job on pool and completes token with true once it has run, false when the pool was
// closed; the completion runs on the token's executor (a coroutine's), else the process's.
template <class Token>
auto AsyncRunOnPool(HandlerPool& pool, std::function<void()> job, Token&& token) {
  return boost::asio::async_initiate<Token, void(bool)>(
      [&pool, job = std::move(job)](auto handler) mutable {
        auto executor = boost::asio::get_associated_executor(
            handler, base::Executor::Get().io().get_executor());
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

}  // namespace cv::component::dns
