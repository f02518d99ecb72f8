#include "pkg/runtime/component/dns/query_trace_text.h"

#include <fmt/format.h>

#include <string_view>

#include "base/strings.h"

namespace cv::component::dns {
namespace {

constexpr std::string_view kNoSteps = "(no steps)";

std::string JoinRenderedSteps(const QueryTraceResolverLine& line, const TraceNodeNamer& namer,
                              std::string_view separator) {
  if (line.steps.empty()) return std::string(kNoSteps);
  std::string out;
  for (const std::string& step : line.steps) {
    if (!out.empty()) out += separator;
    out += RenderTraceStep(step, namer);
  }
  return out;
}

}  // namespace

std::string FormatTraceSource(std::string_view type, std::string_view id,
                              const TraceSourceNamer& namer) {
  const std::string_view t = base::TrimSpace(type);
  const std::string_view i = base::TrimSpace(id);
  std::string out(t);
  if (!i.empty()) out = fmt::format("{}:{}", t, i);
  if (namer) {
    const std::string answer(base::TrimSpace(namer(SourceKey{std::string(type), std::string(id)})));
    if (!answer.empty()) {
      out = t.empty() || t == kSourceAny ? answer : fmt::format("{}:{}", t, answer);
    }
  }
  return out.empty() ? std::string(kSourceAny) : out;
}

std::string RenderTraceStep(const std::string& step, const TraceNodeNamer& namer) {
  if (!namer) return step;
  const std::size_t at = step.find('@');
  if (at == std::string::npos) return step;
  const std::size_t end = step.find_first_of("+=", at + 1);
  if (end == std::string::npos || end == at + 1) return step;
  const std::string node_id(base::TrimSpace(std::string_view(step).substr(at + 1, end - at - 1)));
  if (node_id.empty()) return step;
  const std::string name(base::TrimSpace(namer(node_id)));
  if (name.empty() || name == node_id) return step;
  return step.substr(0, at + 1) + name + step.substr(end);
}

std::vector<std::string> RenderTraceSteps(const std::vector<std::string>& steps,
                                          const TraceNodeNamer& namer) {
  std::vector<std::string> out;
  out.reserve(steps.size());
  for (const std::string& step : steps) out.push_back(RenderTraceStep(step, namer));
  return out;
}

std::vector<std::string> ResolverLinesWithSourceName(const QueryTrace* trace,
                                                     const TraceSourceNamer& source_namer,
                                                     const TraceNodeNamer& node_namer) {
  std::vector<std::string> out;
  if (trace == nullptr) return out;
  for (const QueryTraceResolverLine& line : trace->resolver) {
    const std::string_view impl = base::TrimSpace(line.impl);
    out.push_back(fmt::format("{} [{}]: {}",
                              FormatTraceSource(line.source.type, line.source.id, source_namer),
                              impl.empty() ? std::string_view("unknown") : impl,
                              JoinRenderedSteps(line, node_namer, " \u2192 ")));
  }
  return out;
}

std::vector<std::string> ResolverLines(const QueryTrace* trace) {
  return ResolverLinesWithSourceName(trace, nullptr, nullptr);
}

std::string ResolverSummaryByID(const QueryTrace* trace, const TraceSourceNamer& source_namer,
                                const TraceNodeNamer& node_namer) {
  std::string out;
  if (trace == nullptr) return out;
  for (const QueryTraceResolverLine& line : trace->resolver) {
    if (!out.empty()) out += " | ";
    out +=
        fmt::format("[{} {}]: {}", line.resolver_id == 0 ? "?" : std::to_string(line.resolver_id),
                    FormatTraceSource(line.source.type, line.source.id, source_namer),
                    JoinRenderedSteps(line, node_namer, " -> "));
  }
  return out;
}

std::string String(const QueryTrace* trace) {
  std::string out;
  for (const std::string& line : ResolverLines(trace)) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace cv::component::dns
