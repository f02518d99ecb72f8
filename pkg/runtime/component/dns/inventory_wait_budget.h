// How many of one endpoint's query workers may wait on an inventory refresh at once: half of
// them, so that misses under an inventory zone whose provider hangs never take every worker.
// The endpoint's pool puts its budget on the context of the queries it runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "base/context.h"

namespace cv::component::dns {

class InventoryWaitBudget {
 public:
  explicit InventoryWaitBudget(std::size_t workers) : limit_(workers / 2) {}

  // Whether one more worker may wait; each true is paired with a Release.
  bool TryAcquire();
  void Release();

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> waiting_{0};
};

// A child of ctx that carries budget.
base::Context WithInventoryWaitBudget(const base::Context& ctx,
                                      std::shared_ptr<InventoryWaitBudget> budget);
// The budget ctx carries; null when none (the query may wait).
InventoryWaitBudget* InventoryWaitBudgetOf(const base::Context& ctx);

}  // namespace cv::component::dns
