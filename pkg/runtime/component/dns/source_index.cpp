#include "pkg/runtime/component/dns/source_index.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/strings.h"

namespace cv::component::dns {
namespace {

// The trimmed id of a "net" subject, or empty.
std::string NetSubjectID(const connectivity::SubjectRef& subject) {
  if (base::TrimSpace(subject.type) != kSourceNet) return {};
  return std::string(base::TrimSpace(subject.id));
}

}  // namespace

std::size_t SourceIndex::AddrHash::operator()(const base::Addr& a) const {
  const std::array<std::uint8_t, 16> b = a.As16();
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

SourceIndex::SourceIndex()
    : SourceIndex(std::make_shared<const connectivity::ResolvedPolicySnapshot>()) {}

SourceIndex::SourceIndex(std::shared_ptr<const connectivity::ResolvedPolicySnapshot> snapshot)
    : snapshot_(std::move(snapshot)), local_node_id_(base::TrimSpace(snapshot_->local_node_id)) {
  for (const connectivity::ResolvedPeer& peer : snapshot_->peers) {
    if (peer.address.IsValid()) peers_.emplace(peer.address.Unmap(), peer.node_id);
  }
  for (const connectivity::ResolvedPolicyRoute& route : snapshot_->DesiredRoutes()) {
    if (std::string id = NetSubjectID(route.src); !id.empty()) {
      for (const base::Prefix& p : route.src_prefixes) net_prefixes_.emplace_back(p, id);
    }
    if (std::string id = NetSubjectID(route.dst); !id.empty()) {
      for (const base::Prefix& p : route.dst_prefixes) net_prefixes_.emplace_back(p, id);
    }
  }
}

SourceKey SourceIndex::Classify(const base::Addr& node_addr, const base::Addr& remote) const {
  const base::Addr from = remote.Unmap();
  if (node_addr.IsValid() && node_addr.Unmap() == from) {
    return SourceKey{std::string(kSourceNode), local_node_id_};
  }
  if (auto it = peers_.find(from); it != peers_.end()) {
    return SourceKey{std::string(kSourceNode), it->second};
  }
  for (const auto& [prefix, id] : net_prefixes_) {
    if (prefix.Contains(from)) return SourceKey{std::string(kSourceNet), id};
  }
  return SourceKey{std::string(kSourceAny), {}};
}

}  // namespace cv::component::dns
