#include "pkg/runtime/component/registry.h"

#include <fmt/core.h>

#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/time.h"
#include "pkg/noderpc/noderpc.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/uplink/rpc_error.h"

namespace cv::component {

Registry::Registry(const FactoryList& factories, Watchdog watchdog)
    : factories_(factories), watchdog_(std::move(watchdog)), log_(logging::NewLogger("Runtime")) {}

Registry::~Registry() {
  if (setup_attempted_) CleanupComponents();
}

std::unique_ptr<Registry> NewRegistry() { return NewRegistry(RegisteredFactories()); }

std::unique_ptr<Registry> NewRegistry(const FactoryList& factories, Watchdog watchdog) {
  return std::make_unique<Registry>(factories, std::move(watchdog));
}

base::Error Registry::CreateComponents(const std::shared_ptr<runshared::Context>& context) {
  for (const Factory& factory : factories_.Factories()) {
    base::Result<std::shared_ptr<ComponentAsync>> component = factory.create_component(context);
    if (!component.ok()) {
      return base::Errorf("creating component {}: {}", factory.name, component.error());
    }
    if (*component) components_.push_back({std::move(*component), factory.id, LifecycleCreated});
  }
  return {};
}

MethodRegistrar Registry::Registrar(Owners& owners, std::size_t index, std::string_view kind) {
  // Runs on the component's loop during its Setup, while this registry's thread waits for it.
  return [&owners, index, kind](std::string_view method) -> base::Error {
    auto [it, inserted] = owners.try_emplace(std::string(method), index);
    if (!inserted && it->second != index) {
      return base::Errorf("{} method {} has multiple component owners", kind, method);
    }
    return {};
  };
}

base::Error Registry::SetupComponents(std::shared_ptr<runshared::Context> context,
                                      base::ChanPtr<std::string> state_changes,
                                      base::ChanPtr<uplink::RPCAction> outbox) {
  if (cleaned_) return base::Error::New("components are already cleaned up");
  if (setup_attempted_) return base::Error::New("components are already set up");
  setup_attempted_ = true;
  if (context) log_ = context->log;

  if (base::Error err = CreateComponents(context)) {
    CleanupComponents();
    return err;
  }
  for (std::size_t i = 0; i < components_.size(); ++i) {
    ComponentHandle& handle = components_[i];
    handle.component->Init({state_changes, outbox, Registrar(method_owners_, i, "Uplink RPC"),
                            Registrar(peer_owners_, i, "peer RPC"), watchdog_});
    if (base::Error err = handle.component->SetupAsync()) {
      const std::string name = factories_.FactoryName(handle.id);
      CleanupComponents();
      return base::Errorf("setting up component {}: {}", name, err);
    }
    handle.state = LifecycleSetUp;
  }
  return {};
}

base::Error Registry::StartComponents() {
  if (!setup_attempted_) return base::Error::New("components are not set up");
  if (cleaned_) return base::Error::New("components are already cleaned up");
  for (const ComponentHandle& handle : components_) {
    if (handle.state != LifecycleSetUp) {
      return base::Errorf("component {} cannot start from lifecycle state {}",
                          factories_.FactoryName(handle.id),
                          static_cast<std::int64_t>(handle.state));
    }
  }
  for (std::size_t i = 0; i < components_.size(); ++i) {
    ComponentHandle& handle = components_[i];
    if (base::Error err = handle.component->StartAsync()) {
      handle.component->StopAsync();
      for (std::size_t j = i; j-- > 0;) {
        components_[j].component->StopAsync();
        components_[j].state = LifecycleSetUp;
      }
      return base::Errorf("starting component {}: {}", factories_.FactoryName(handle.id), err);
    }
    handle.state = LifecycleStarted;
  }
  return {};
}

void Registry::StopComponents() {
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) {
    if (it->state != LifecycleStarted) continue;
    it->component->StopAsync();
    it->state = LifecycleSetUp;
  }
}

void Registry::CleanupComponents() {
  if (cleaned_) return;
  for (auto it = components_.rbegin(); it != components_.rend(); ++it) {
    if (it->state == LifecycleStarted) {
      it->component->StopAsync();
      it->state = LifecycleSetUp;
    }
    if (it->state != LifecycleCleanedUp) {
      it->component->CleanupAsync();
      it->state = LifecycleCleanedUp;
    }
  }
  cleaned_ = true;
}

void Registry::ResetAll() {
  for (ComponentHandle& handle : components_) {
    if (handle.state == LifecycleCleanedUp) continue;
    auto completion = std::make_shared<Completion>(1);
    handle.component->ResetAsync(completion);
    Await(*completion, EventTypeReset);
  }
}

void Registry::Await(Completion& completion, const EventType& type) const {
  watchdog_.Await(completion, [&](base::Duration elapsed) {
    log_.Warnf("{} has not finished after {}", type.gerund, base::FormatDuration(elapsed));
  });
}

void Registry::ForEachStarted(
    const EventType& type,
    const std::function<void(ComponentAsync&, std::shared_ptr<Completion>)>& post) {
  auto completion = std::make_shared<Completion>();
  for (ComponentHandle& handle : components_) {
    if (handle.state != LifecycleStarted) continue;
    completion->Add(1);
    post(*handle.component, completion);
  }
  Await(*completion, type);
}

void Registry::UpdateAll(std::shared_ptr<const msg::Request> request) {
  ForEachStarted(EventTypeUpdate, [&](ComponentAsync& c, std::shared_ptr<Completion> done) {
    c.UpdateAsync(request, std::move(done));
  });
}

void Registry::QueryAll() {
  ForEachStarted(EventTypeQuery, [](ComponentAsync& c, std::shared_ptr<Completion> done) {
    c.QueryAsync(std::move(done));
  });
}

msg::Report Registry::GetReportFromAll() {
  auto report = std::make_shared<ReportCollection>();
  ForEachStarted(EventTypeGetReport, [&](ComponentAsync& c, std::shared_ptr<Completion> done) {
    c.GetReportAsync(report, std::move(done));
  });
  // The last filler may still hold the lock it took before completing.
  base::MutexLock lock(report->mu);
  return std::move(report->document);
}

msg::Status Registry::GetStatusFromAll() {
  auto status = std::make_shared<StatusCollection>();
  ForEachStarted(EventTypeGetStatus, [&](ComponentAsync& c, std::shared_ptr<Completion> done) {
    c.GetStatusAsync(status, std::move(done));
  });
  base::MutexLock lock(status->mu);
  return std::move(status->document);
}

void Registry::SetControllerTransportState(std::uint64_t connection_id, std::string_view state) {
  for (ComponentHandle& handle : components_) {
    if (handle.state != LifecycleCleanedUp) {
      handle.component->SetUplinkTransportState(connection_id, state);
    }
  }
}

void Registry::CancelUplinkRequest(std::uint64_t connection_id, std::string_view request_id) {
  const uplink::RPCCancellation cancellation{connection_id, std::string(request_id)};
  for (ComponentHandle& handle : components_) {
    if (handle.state == LifecycleStarted) handle.component->CancelUplinkRequest(cancellation);
  }
}

DispatchResult Registry::DispatchUplinkRequest(const uplink::RPCRequest& request) {
  if (request.method != noderpc::kMethodNodeRPCRequest) {
    return DispatchOwnedRequest(request, method_owners_);
  }
  const std::string raw = request.params ? request.params->dump() : std::string();
  base::Result<noderpc::RequestParams> inner = noderpc::DecodeRequest(raw);
  if (!inner.ok()) {
    return {true, uplink::WrapRPCError(uplink::kJSONRPCInvalidParams,
                                       std::string(uplink::kCodeInvalidRequest), false,
                                       inner.error(), "invalid node RPC request")};
  }
  uplink::RPCRequest peer_request{
      request.connection_id, request.id, std::move(inner->method), std::move(inner->params),
      noderpc::PeerContext{std::move(inner->src_node_id), std::move(inner->dst_node_id)}};
  return DispatchOwnedRequest(peer_request, peer_owners_);
}

DispatchResult Registry::DispatchOwnedRequest(const uplink::RPCRequest& request,
                                              const Owners& owners) {
  auto owner = owners.find(request.method);
  if (owner == owners.end() || components_[owner->second].state != LifecycleStarted) {
    return {false, std::nullopt};
  }
  ForEachStarted(EventTypeUplinkRPC, [&](ComponentAsync& c, std::shared_ptr<Completion> done) {
    c.UplinkRequestAsync(request, std::move(done));
  });
  return {true, std::nullopt};
}

}  // namespace cv::component
