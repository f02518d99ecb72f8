// Reports the operator new calls of the scope it spans as a benchmark counter, per item: the
// benchmark's iterations times the items of one iteration, averaged over the benchmark's threads.
// The program links cv_allocations, which counts.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "tests/testsupport/allocations/allocations.h"

class AllocationCounter {
 public:
  AllocationCounter(benchmark::State& state, std::string name,
                    cv::allocations::Counter::Scope scope, int items_per_iteration = 1)
      : state_(state),
        name_(std::move(name)),
        items_per_iteration_(items_per_iteration),
        counter_(scope) {}
  ~AllocationCounter() {
    const double items = static_cast<double>(state_.iterations()) * items_per_iteration_;
    state_.counters[name_] = benchmark::Counter(static_cast<double>(counter_.Count()) / items,
                                                benchmark::Counter::kAvgThreads);
  }
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

 private:
  benchmark::State& state_;
  const std::string name_;
  const int items_per_iteration_;
  const cv::allocations::Counter counter_;
};
