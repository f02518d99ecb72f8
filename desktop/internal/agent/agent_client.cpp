#include "desktop/internal/agent/agent_client.h"

#include <utility>

#include "pkg/api/apiclient/client.h"

namespace cv::agent {
namespace {

class EventsReader final : public StreamReader {
 public:
  explicit EventsReader(apiclient::EventsStream stream) : stream_(std::move(stream)) {}
  base::Result<std::size_t> Read(std::span<char> buffer) override { return stream_.Read(buffer); }
  void Close() override { stream_.Close(); }

 private:
  apiclient::EventsStream stream_;
};

template <class T>
base::Error ErrorOf(const base::Result<T>& result) {
  return result.ok() ? base::Error() : result.error();
}

class WrappedClient final : public AgentClient {
 public:
  explicit WrappedClient(std::unique_ptr<apiclient::Client> client) : c_(std::move(client)) {}

  base::Result<runshared::RuntimeInfo> GetAgentInfo(const base::Context& ctx) override {
    return c_->GetAgentInfo(ctx);
  }
  base::Result<runshared::AgentStats> GetAgentStats(const base::Context& ctx) override {
    return c_->GetAgentStats(ctx);
  }
  base::Result<std::vector<profshared::ProfileBrief>> ListProfiles(
      const base::Context& ctx) override {
    return c_->ListProfiles(ctx);
  }
  base::Result<profshared::Profile> GetProfile(const base::Context& ctx,
                                               const std::string& id) override {
    return c_->GetProfile(ctx, id);
  }
  base::Result<profshared::Profile> GetUsedProfile(const base::Context& ctx) override {
    return c_->GetUsedProfile(ctx);
  }
  base::Error ActivateProfile(const base::Context& ctx, const std::string& id) override {
    return ErrorOf(c_->ActivateProfile(ctx, id));
  }
  base::Error DeactivateProfile(const base::Context& ctx, const std::string& id) override {
    return ErrorOf(c_->DeactivateProfile(ctx, id, {.preserve_resume_candidate = false}));
  }
  base::Error RunUserStartupLifecycle(const base::Context& ctx) override {
    return ErrorOf(c_->RunUserStartupLifecycle(ctx));
  }
  base::Error RunUserShutdownLifecycle(const base::Context& ctx) override {
    return ErrorOf(c_->RunUserShutdownLifecycle(ctx));
  }
  base::Result<std::unique_ptr<StreamReader>> OpenEventsStream(const base::Context& ctx,
                                                               const std::string& path) override {
    base::Result<apiclient::EventsStream> stream = c_->OpenEventsStream(ctx, path);
    if (!stream.ok()) return stream.error();
    return std::unique_ptr<StreamReader>(std::make_unique<EventsReader>(std::move(*stream)));
  }
  base::Result<runtime::NodeEventSubscription> SubscribeProfileEvents(
      const base::Context& ctx, const std::string& profile_id) override {
    return c_->SubscribeProfileEvents(ctx, profile_id);
  }
  base::Result<runshared::Nodes> GetProfileAllNodes(const base::Context& ctx,
                                                    const std::string& profile_id) override {
    return c_->GetProfileAllNodes(ctx, profile_id);
  }
  base::Result<runshared::Node> GetProfileNode(const base::Context& ctx,
                                               const std::string& profile_id,
                                               const std::string& serial) override {
    return c_->GetProfileNode(ctx, profile_id, serial);
  }
  base::Result<runshared::Node> ReplaceProfileNodeConnectivityTargets(
      const base::Context& ctx, const std::string& profile_id, const std::string& serial,
      const runshared::NodeConnectivityTargetUpdate& update) override {
    return c_->ReplaceProfileNodeConnectivityTargets(ctx, profile_id, serial, update);
  }
  void Close() override { c_->Close(); }

 private:
  std::unique_ptr<apiclient::Client> c_;
};

}  // namespace

std::shared_ptr<AgentClient> WrapClient(std::unique_ptr<apiclient::Client> client) {
  return std::make_shared<WrappedClient>(std::move(client));
}

}  // namespace cv::agent
