#include "pkg/platform/plattun/registry.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/mutex.h"

namespace cv::plattun {
namespace {

struct RegisteredProcessorEntry {
  std::shared_ptr<Processor> processor;
  ProcessorPriority priority = 0;
  std::uint64_t sequence = 0;
};

struct RegisteredLocalPacketEndpointEntry {
  std::shared_ptr<LocalPacketEndpoint> endpoint;
  std::uint64_t sequence = 0;
};

// One kind of registration: entries by id, ids in registration order, the last id given.
template <class Entry>
struct Table {
  std::map<std::uint64_t, Entry> entries;
  std::vector<std::uint64_t> order;
  std::uint64_t last_id = 0;

  std::uint64_t Add(Entry entry) {
    entry.sequence = ++last_id;
    entries.emplace(entry.sequence, std::move(entry));
    order.push_back(last_id);
    return last_id;
  }

  // The removed entry, for the caller to release outside the lock.
  std::optional<Entry> Remove(std::uint64_t id) {
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    std::optional<Entry> removed(std::move(it->second));
    entries.erase(it);
    order.erase(std::find(order.begin(), order.end(), id));
    return removed;
  }

  std::vector<Entry> InOrder() const {
    std::vector<Entry> out;
    out.reserve(order.size());
    for (std::uint64_t id : order) out.push_back(entries.at(id));
    return out;
  }
};

struct Registry {
  base::Mutex mu;
  Table<RegisteredProcessorEntry> processors GUARDED_BY(mu);
  Table<RegisteredLocalPacketEndpointEntry> endpoints GUARDED_BY(mu);
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // never destroyed: usable until the process ends
  return *registry;
}

}  // namespace

ProcessorRegistration RegisterProcessor(std::shared_ptr<Processor> processor,
                                        ProcessorPriority priority) {
  if (!processor) return {};
  Registry& registry = TheRegistry();
  base::MutexLock lock(registry.mu);
  return {registry.processors.Add({std::move(processor), priority, 0})};
}

void ProcessorRegistration::Unregister() const {
  if (id == 0) return;
  Registry& registry = TheRegistry();
  base::MutexLock lock(registry.mu);
  auto removed = registry.processors.Remove(id);
  lock.Unlock();  // the participant may go away with its entry
}

LocalPacketEndpointRegistration RegisterLocalPacketEndpoint(
    std::shared_ptr<LocalPacketEndpoint> endpoint) {
  if (!endpoint) return {};
  Registry& registry = TheRegistry();
  base::MutexLock lock(registry.mu);
  return {registry.endpoints.Add({std::move(endpoint), 0})};
}

void LocalPacketEndpointRegistration::Unregister() const {
  if (id == 0) return;
  Registry& registry = TheRegistry();
  base::MutexLock lock(registry.mu);
  auto removed = registry.endpoints.Remove(id);
  lock.Unlock();
}

TunnelHandlers RegisteredTunnelHandlersSnapshot() {
  std::vector<RegisteredProcessorEntry> processors;
  std::vector<RegisteredLocalPacketEndpointEntry> endpoints;
  {
    Registry& registry = TheRegistry();
    base::MutexLock lock(registry.mu);
    processors = registry.processors.InOrder();
    endpoints = registry.endpoints.InOrder();
  }
  // Sorting and the handles' release happen outside the lock.
  std::stable_sort(processors.begin(), processors.end(), [](const auto& a, const auto& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.sequence < b.sequence;
  });
  std::stable_sort(endpoints.begin(), endpoints.end(),
                   [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
  TunnelHandlers handlers;
  for (auto& entry : processors) handlers.processors.push_back(std::move(entry.processor));
  for (auto& entry : endpoints) handlers.local_endpoints.push_back(std::move(entry.endpoint));
  return handlers;
}

}  // namespace cv::plattun
