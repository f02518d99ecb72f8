#include "pkg/runtime/component/network/component.h"

#include <utility>

#include "base/mutex.h"
#include "pkg/platform/platform.h"
#include "pkg/platform/platnet/config.h"

namespace cv::component::network {
namespace {

constexpr std::string_view kBitcoinAlphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

}  // namespace

Component::Component(std::shared_ptr<runshared::Context> context, Dependencies deps)
    : ComponentBase(std::move(context), "Network", "Network", network::State()),
      base58_encoder_(utils::MustNewBaseXEncoding(kBitcoinAlphabet)),
      networking_(deps.networking ? std::move(deps.networking)
                                  : platnet::NewManagerNoop(platnet::DefaultConfig())),
      dns_(std::move(deps.dns)),
      before_state_store_(std::move(deps.before_state_store)) {}

// Normally stopped by the runtime already; the task must not outlive the component.
Component::~Component() { StopNetworking(); }

base::Error Component::Setup() {
  context().networks.Fill(shared_from_this());
  return {};
}

base::Error Component::Start() {
  if (base::Error err = StartNetworking()) return err;
  network::State loaded;
  {
    base::MutexLock persistence(persistence_mu_);
    loaded = LoadState();
  }
  const std::vector<std::shared_ptr<runshared::NetworkConfig>> cleaned =
      RemoveLegacyCIDRAttachments(
          loaded.networks.value_or(std::vector<std::shared_ptr<runshared::NetworkConfig>>{}));
  AttachUserNetworks(cleaned);
  AttachStartupNetworks();
  UpdateResolvedNetworkState();
  CollectAndStoreLocalFacts();
  StartSnapshotTask();
  return {};
}

void Component::Stop() { StopNetworking(); }

void Component::Cleanup() {
  ClearNetworkSubscribers();
  if (std::shared_ptr<Component> self = weak_from_this().lock()) {
    context().networks.ClearIfMine(self);
  }
}

void Component::Update(const msg::Request&) { CollectAndStoreLocalFacts(); }

std::shared_ptr<Component> NewComponentWith(std::shared_ptr<runshared::Context> context,
                                            Dependencies deps) {
  return MakeComponent<Component>(std::move(context), std::move(deps));
}

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context) {
  return NewComponentWith(std::move(context),
                          {platform::NetworkManager(), platform::DNSManager(), {}});
}

base::Error Register(FactoryList& factories) {
  return factories.RegisterAfter("Network", {"Connectivity"},
                                 [](const std::shared_ptr<runshared::Context>& context)
                                     -> base::Result<std::shared_ptr<ComponentAsync>> {
                                   return std::shared_ptr<ComponentAsync>(NewComponent(context));
                                 });
}

}  // namespace cv::component::network
