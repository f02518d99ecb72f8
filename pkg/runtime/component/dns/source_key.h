// SourceKey: who asks the DNS service, the host or an unknown asker ("any"), a node of the
// overlay network ("node") or a network behind a node ("net"). A plain value.
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>

namespace cv::component::dns {

inline constexpr std::string_view kSourceAny = "any";
inline constexpr std::string_view kSourceNode = "node";
inline constexpr std::string_view kSourceNet = "net";

struct SourceKey {
  std::string type;  // "any", "node" or "net"; empty means "any"
  std::string id;    // the node or network id; empty for "any"

  // An empty type becomes "any", and "any" has no id. A key about to go normalises in place.
  SourceKey Normalized() const&;
  SourceKey Normalized() &&;

  friend auto operator<=>(const SourceKey&, const SourceKey&) = default;
};

struct SourceKeyHash {
  std::size_t operator()(const SourceKey& key) const;
};

// The key of a route subject: type and id trimmed, then normalised.
SourceKey SourceKeyFromSubject(std::string_view type, std::string_view id);

}  // namespace cv::component::dns
