// HandlerPool: the threads that run the (blocking) query handler for one pair of listeners, at
// most `workers` at once, started on demand and ended when idle (base::OnDemandPool). The UDP
// reader submits with back-pressure (it waits while its share of the queue is full); the TCP
// connections, coroutines that must not block, post and await the end of the job (at most one
// job per connection). Safe from any thread.
#pragma once

#include <cstddef>
#include <memory>

#include "base/context.h"
#include "base/on_demand_pool.h"
#include "base/time.h"
#include "pkg/runtime/component/dns/inventory_wait_budget.h"

namespace cv::component::dns {

class HandlerPool : public base::OnDemandPool {
 public:
  // workers at least 1; capacity bounds the submitted jobs waiting.
  HandlerPool(std::size_t workers, std::size_t capacity, base::Duration linger = kDefaultLinger);

  // ctx with the pool's budget of workers that may wait on an inventory refresh.
  base::Context WithInventoryWaitBudget(const base::Context& ctx) const;

 private:
  const std::shared_ptr<InventoryWaitBudget> inventory_wait_budget_;
};

}  // namespace cv::component::dns
