// QueryTrace: the record of one resolved question, which resolvers looked at it and what each
// stage did. Owned by the resolution of its question and touched only by its thread; no lock.
// The free functions accept an absent trace: mutators then do nothing, readers give empty.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/runtime/component/dns/source_key.h"

namespace cv::component::dns {

struct QueryTraceResolverLine {
  std::uint64_t resolver_id = 0;  // 0: not opened by a numbered resolver
  SourceKey source;
  std::string impl;  // "local", "peers", "relay" or "unknown"
  std::vector<std::string> steps;

  friend bool operator==(const QueryTraceResolverLine&, const QueryTraceResolverLine&) = default;
};

struct QueryTrace {
  std::uint64_t id = 0;
  bool bypass_response_cache = false;
  std::vector<QueryTraceResolverLine> resolver;
};

// The next id of the process-wide counter (the first is 1).
std::uint64_t NextQueryTraceID();
// A trace with the next id.
std::unique_ptr<QueryTrace> NewQueryTrace();

// Appends a line {resolver id, source, impl trimmed, no steps}.
void BeginResolver(QueryTrace* trace, std::uint64_t resolver_id, const SourceKey& source,
                   std::string_view impl);
// Appends text to the last line, opening an "unknown" line for "any" first when there is none.
void Step(QueryTrace* trace, std::string text);
std::uint64_t TraceID(const QueryTrace* trace);
bool BypassesResponseCache(const QueryTrace* trace);

}  // namespace cv::component::dns
