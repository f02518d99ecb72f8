#include "pkg/runtime/component/dns/handler_pool.h"

namespace cv::component::dns {

HandlerPool::HandlerPool(std::size_t workers, std::size_t capacity, base::Duration linger)
    : base::OnDemandPool("dns-handler", workers, capacity, linger),
      inventory_wait_budget_(std::make_shared<InventoryWaitBudget>(MaxThreads())) {}

base::Context HandlerPool::WithInventoryWaitBudget(const base::Context& ctx) const {
  return dns::WithInventoryWaitBudget(ctx, inventory_wait_budget_);
}

}  // namespace cv::component::dns
