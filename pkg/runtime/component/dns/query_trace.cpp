#include "pkg/runtime/component/dns/query_trace.h"

#include <atomic>

#include "base/strings.h"

namespace cv::component::dns {
namespace {

// A cache line of its own: every query writes it, so no value read per query may share it.
struct alignas(64) TraceCounter {
  std::atomic<std::uint64_t> value{0};
};
TraceCounter trace_counter;

}  // namespace

std::uint64_t NextQueryTraceID() {
  return trace_counter.value.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::unique_ptr<QueryTrace> NewQueryTrace() {
  auto trace = std::make_unique<QueryTrace>();
  trace->id = NextQueryTraceID();
  return trace;
}

void BeginResolver(QueryTrace* trace, std::uint64_t resolver_id, const SourceKey& source,
                   std::string_view impl) {
  if (trace == nullptr) return;
  // Room for the usual chain, a source's resolver and then the local one.
  if (trace->resolver.empty()) trace->resolver.reserve(2);
  QueryTraceResolverLine& line = trace->resolver.emplace_back();
  line.resolver_id = resolver_id;
  line.source = source;
  line.impl = base::TrimSpace(impl);
}

void Step(QueryTrace* trace, std::string text) {
  if (trace == nullptr) return;
  if (trace->resolver.empty())
    BeginResolver(trace, 0, SourceKey{std::string(kSourceAny), {}}, "unknown");
  trace->resolver.back().steps.push_back(std::move(text));
}

std::uint64_t TraceID(const QueryTrace* trace) { return trace == nullptr ? 0 : trace->id; }

bool BypassesResponseCache(const QueryTrace* trace) {
  return trace != nullptr && trace->bypass_response_cache;
}

}  // namespace cv::component::dns
