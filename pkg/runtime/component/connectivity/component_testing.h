// The fixture of the connectivity component's tests: the component over a temporary runtime
// context (its real peer observation store and slots), a manifest reader over the security
// component's real manifest store, and a manual clock; the component's log from silly level.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/manual_clock.h"
#include "logging/stream.h"
#include "pkg/runtime/component/connectivity/compiler_testing.h"
#include "pkg/runtime/component/connectivity/component.h"
#include "pkg/runtime/component/security/manifest_store.h"
#include "pkg/runtime/component/testing_util.h"

namespace cv::component::connectivity::testing {

// Node a (this node), b and c forwarding the office network, d. Selectable: the office (through
// b and through c) and b itself; permanent: d.
inline constexpr std::string_view kSelectionManifest = R"({
  "id": "m",
  "nodes": [
    {"id": "a", "name": "a-name", "origin": "manual", "address": "100.64.0.1", "isSelf": true},
    {"id": "b", "name": "b-name", "origin": "manual", "address": "100.64.0.2",
     "networkIds": ["office"]},
    {"id": "c", "name": "c-name", "origin": "manual", "address": "100.64.0.3",
     "networkIds": ["office"]},
    {"id": "d", "name": "d-name", "origin": "manual", "address": "100.64.0.4"}
  ],
  "networks": [{"id": "office", "name": "office", "origin": "manual",
                "addresses": ["10.1.0.0/24"], "type": "lan"}],
  "policies": [
    {"id": "to-office", "origin": "manual", "src": {"type": "node", "id": "a", "name": ""},
     "dst": {"type": "net", "id": "office", "name": ""}, "connectivityClass": "selectable"},
    {"id": "to-b", "origin": "manual", "src": {"type": "node", "id": "a", "name": ""},
     "dst": {"type": "node", "id": "b", "name": ""}, "connectivityClass": "selectable"},
    {"id": "to-d", "origin": "manual", "src": {"type": "node", "id": "a", "name": ""},
     "dst": {"type": "node", "id": "d", "name": ""}}
  ]
})";

// The security component's manifest store as the component's manifest source.
class StoreManifestReader final : public runshared::SecurityManifestReader {
 public:
  runshared::SecurityManifestSnapshot GetManifestSnapshot() const override {
    return store.Snapshot();
  }
  std::pair<runshared::SecurityManifestSubscriberID,
            base::ChanPtr<runshared::SecurityManifestChangedEvent>>
  SubscribeManifest(bool initial) override {
    return store.Subscribe(initial);
  }
  void UnsubscribeManifest(runshared::SecurityManifestSubscriberID id) override {
    store.Unsubscribe(id);
  }

  security::ManifestStore store{logging::Logger()};
};

// The records of logger "Conn" from silly level, as "LEVEL | message".
class ConnLines {
 public:
  ConnLines() {
    std::tie(records_, cancel_) = logging::SubscribeWithOptions(
        base::Background(), 4096, logging::kFatalLevel, {{"Conn", logging::kSillyLevel}});
  }
  ~ConnLines() { cancel_(); }
  std::vector<std::string> Matching(std::string_view text) {
    std::vector<std::string> found;
    while (std::optional<logging::Record> r = records_->TryRecv()) {
      std::string line = r->level.CapitalString() + " | " + r->message;
      if (line.find(text) != std::string::npos) found.push_back(std::move(line));
    }
    return found;
  }

 private:
  base::ChanPtr<logging::Record> records_;
  base::CancelFunc cancel_;
};

// Returns once the component's loop has run all the work posted to it before.
struct LoopBarrier {
  static void Settle(Component& component) {
    auto done = std::make_shared<Completion>(1);
    component.Post([done] { done->Done(); });
    done->Wait();
  }
};

class ConnectivityComponentFixture : public component::testing::ComponentTest {
 protected:
  void TearDown() override {
    if (component_) component_->CleanupAsync();
  }

  // Publishes the manifest, then makes and sets up the component.
  void Make(std::shared_ptr<const ::cv::security::Manifest> manifest) {
    reader_->store.Publish(std::move(manifest));
    component_ = NewComponentWithManifestReader(context_, {reader_, clock_});
    ASSERT_FALSE(component_->SetupAsync());
    service_ = context_->connectivity.GetAs<ConnectivityServiceImpl>();
    ASSERT_TRUE(service_);
  }
  void MakeWithSelections() { Make(ImportText(kSelectionManifest)); }

  void Settle() { LoopBarrier::Settle(*component_); }
  ::cv::connectivity::ResolvedPolicySnapshot Snapshot() const {
    return service_->GetResolvedPolicySnapshot();
  }
  // The id of the target with this label.
  std::string IDOf(std::string_view label) const {
    for (const auto& target : Snapshot().targets) {
      if (target.label == label) return target.id;
    }
    ADD_FAILURE() << "no target " << label;
    return "";
  }
  std::string StateFile() const { return StateDir() + "/connectivity.json"; }
  runshared::PeerObservationWriter& Peers() const { return *context_->peer_observation_sink; }
  // The tunnel's peers, by id and address, with their links up.
  void PeersUp(const std::vector<std::pair<std::string, std::string>>& peers) {
    std::vector<runshared::PeerConfiguration> configs;
    for (const auto& [id, address] : peers) {
      configs.push_back({id, id + "-name", base::MustParseAddr(address), "online"});
    }
    Peers().ReplacePeerConfigurations(configs);
    for (const auto& [id, address] : peers) {
      runshared::PeerLinkObservation link;
      link.node_id = id;
      link.link_state = "up";
      Peers().UpdatePeerLinkObservation(link);
    }
  }

  ConnLines conn_;
  const std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  const std::shared_ptr<StoreManifestReader> reader_ = std::make_shared<StoreManifestReader>();
  std::shared_ptr<Component> component_;
  std::shared_ptr<ConnectivityServiceImpl> service_;
};

}  // namespace cv::component::connectivity::testing
