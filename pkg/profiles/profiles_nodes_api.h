// ProfilesNodesAPI: a profile's view of the network's nodes, read by the node routes: the node
// lists, one node, this machine's own node, a node's favourite mark, and the profile's node
// events for its "/profiles/{id}/events" stream.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "pkg/runtime/api.h"
#include "pkg/runtime/runshared/records/node.h"

namespace cv::profiles {

class ProfilesNodesAPI {
 public:
  virtual ~ProfilesNodesAPI() = default;
  virtual base::Result<runshared::Nodes> GetProfileAllNodes(const base::Context& ctx,
                                                            const std::string& profile_id) = 0;
  virtual base::Result<runtime::NodesPage> GetProfileNodes(const base::Context& ctx,
                                                           const std::string& profile_id,
                                                           const std::string& search,
                                                           bool favorites, std::int64_t offset,
                                                           std::int64_t limit) = 0;
  virtual base::Result<runshared::Node> GetProfileNode(const base::Context& ctx,
                                                       const std::string& profile_id,
                                                       const std::string& serial) = 0;
  virtual base::Result<runshared::Node> GetProfileThisNode(const base::Context& ctx,
                                                           const std::string& profile_id) = 0;
  virtual base::Result<runshared::Node> UpdateProfileNodeFavoriteStatus(
      const base::Context& ctx, const std::string& profile_id, const std::string& serial,
      bool favorite) = 0;
  virtual base::Result<runtime::NodeEventSubscription> SubscribeProfileEvents(
      const base::Context& ctx, const std::string& profile_id) = 0;
};

}  // namespace cv::profiles
