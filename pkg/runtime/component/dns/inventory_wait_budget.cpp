#include "pkg/runtime/component/dns/inventory_wait_budget.h"

#include <utility>

namespace cv::component::dns {
namespace {

const char kInventoryWaitBudgetKey = 0;

}  // namespace

bool InventoryWaitBudget::TryAcquire() {
  std::size_t n = waiting_.load(std::memory_order_relaxed);
  do {
    if (n >= limit_) return false;
  } while (!waiting_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel));
  return true;
}

void InventoryWaitBudget::Release() { waiting_.fetch_sub(1, std::memory_order_acq_rel); }

base::Context WithInventoryWaitBudget(const base::Context& ctx,
                                      std::shared_ptr<InventoryWaitBudget> budget) {
  return base::WithValue(ctx, &kInventoryWaitBudgetKey, std::move(budget));
}

InventoryWaitBudget* InventoryWaitBudgetOf(const base::Context& ctx) {
  const auto* budget = ctx.Value<std::shared_ptr<InventoryWaitBudget>>(&kInventoryWaitBudgetKey);
  return budget ? budget->get() : nullptr;
}

}  // namespace cv::component::dns
