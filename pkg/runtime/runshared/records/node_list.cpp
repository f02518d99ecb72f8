// The operations on a node list: copies, sorting, paging and the log text.
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "pkg/runtime/runshared/records/node.h"

namespace cv::runshared {

Nodes Clone(const Nodes& nodes) { return nodes; }

Nodes ListView(const Nodes& nodes) {
  Nodes views;
  views.reserve(nodes.size());
  for (const Node& node : nodes) views.push_back(node.ListView());
  return views;
}

void Sort(Nodes& nodes) {
  // The lowered name is computed once per node; the order is sorted as indices, then applied.
  std::vector<std::string> lowered;
  lowered.reserve(nodes.size());
  for (const Node& node : nodes) lowered.push_back(base::ToLower(node.name));
  std::vector<std::size_t> order(nodes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Node& x = nodes[a];
    const Node& y = nodes[b];
    if (x.is_self != y.is_self) return x.is_self;
    if (int c = lowered[a].compare(lowered[b]); c != 0) return c < 0;
    if (int c = x.name.compare(y.name); c != 0) return c < 0;
    return x.serial < y.serial;
  });
  Nodes sorted;
  sorted.reserve(nodes.size());
  for (std::size_t i : order) sorted.push_back(std::move(nodes[i]));
  nodes = std::move(sorted);
}

PageWindow PaginateBounds(std::int64_t total, std::int64_t offset, std::int64_t limit) {
  const std::int64_t start = std::clamp<std::int64_t>(offset, 0, total);
  // start + limit without overflow: limit is compared with the room left.
  const std::int64_t end = limit <= 0 || limit > total - start ? total : start + limit;
  PageWindow w{static_cast<std::size_t>(start),
               static_cast<std::size_t>(end),
               {offset, limit, total, std::nullopt, false}};
  if (end < total) {
    w.page.next_offset = end;
    w.page.has_more = true;
  }
  return w;
}

std::pair<msg::NullableList<Node>, Page> Paginate(const Nodes& nodes, std::int64_t offset,
                                                  std::int64_t limit) {
  const PageWindow w = PaginateBounds(static_cast<std::int64_t>(nodes.size()), offset, limit);
  msg::NullableList<Node> window;
  if (w.end > w.start) window.emplace(nodes.begin() + w.start, nodes.begin() + w.end);
  return {std::move(window), w.page};
}

std::string LogString(const Nodes& nodes) {
  if (nodes.empty()) return "count=0";
  std::string parts;
  const std::size_t shown = std::min<std::size_t>(nodes.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) {
    const Node& node = nodes[i];
    if (i > 0) parts += ", ";
    parts += node.serial;
    if (!node.name.empty()) parts += fmt::format("({})", node.name);
    if (!node.link_status.empty()) {
      parts += ":" + node.link_status;
      if (node.link_status == kLinkStatusUp && !node.link_type.empty()) {
        parts += ":" + node.link_type;
      }
    }
  }
  std::string suffix;
  if (nodes.size() > 3) suffix = fmt::format(" +{} more", nodes.size() - 3);
  return fmt::format("count={} nodes=[{}]{}", nodes.size(), parts, suffix);
}

}  // namespace cv::runshared
