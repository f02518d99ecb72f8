// AgentClient: the calls of the agent's local API that the tray and the start-up lifecycle make,
// behind an interface so that they can run against a fake agent. The real one wraps the API
// client (pkg/api/apiclient); every call blocks its caller and is safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/profiles/profshared/profile.h"
#include "pkg/runtime/api.h"
#include "pkg/runtime/runshared/records/agent_stats.h"
#include "pkg/runtime/runshared/records/node.h"
#include "pkg/runtime/runshared/records/node_connectivity_view.h"
#include "pkg/runtime/runshared/records/runtime_info.h"

namespace cv::apiclient {
class Client;
}

namespace cv::agent {

// The open body of an event stream: Read blocks until bytes come (0 at the end); Close, from any
// thread, ends a pending Read.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  virtual base::Result<std::size_t> Read(std::span<char> buffer) = 0;
  virtual void Close() = 0;
};

class AgentClient {
 public:
  virtual ~AgentClient() = default;
  virtual base::Result<runshared::RuntimeInfo> GetAgentInfo(const base::Context& ctx) = 0;
  virtual base::Result<runshared::AgentStats> GetAgentStats(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<profshared::ProfileBrief>> ListProfiles(
      const base::Context& ctx) = 0;
  virtual base::Result<profshared::Profile> GetProfile(const base::Context& ctx,
                                                       const std::string& id) = 0;
  virtual base::Result<profshared::Profile> GetUsedProfile(const base::Context& ctx) = 0;
  virtual base::Error ActivateProfile(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Error DeactivateProfile(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Error RunUserStartupLifecycle(const base::Context& ctx) = 0;
  virtual base::Error RunUserShutdownLifecycle(const base::Context& ctx) = 0;
  // path under the API base ("/events"); a stream whose status was not 200 is an error.
  virtual base::Result<std::unique_ptr<StreamReader>> OpenEventsStream(const base::Context& ctx,
                                                                       const std::string& path) = 0;
  virtual base::Result<runtime::NodeEventSubscription> SubscribeProfileEvents(
      const base::Context& ctx, const std::string& profile_id) = 0;
  virtual base::Result<runshared::Nodes> GetProfileAllNodes(const base::Context& ctx,
                                                            const std::string& profile_id) = 0;
  virtual base::Result<runshared::Node> GetProfileNode(const base::Context& ctx,
                                                       const std::string& profile_id,
                                                       const std::string& serial) = 0;
  virtual base::Result<runshared::Node> ReplaceProfileNodeConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id, const std::string& serial,
      const runshared::NodeConnectivityTargetUpdate& update) = 0;
  // Signs out when the client holds a token (at most about 500 ms).
  virtual void Close() = 0;
};

std::shared_ptr<AgentClient> WrapClient(std::unique_ptr<apiclient::Client> client);

}  // namespace cv::agent
