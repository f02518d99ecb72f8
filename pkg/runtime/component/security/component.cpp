#include "pkg/runtime/component/security/component.h"

#include <utility>
#include <vector>

#include "pkg/runtime/component/security/entity_name.h"
#include "pkg/runtime/runshared/diagnostics/security_diagnostics.h"
#include "pkg/runtime/runshared/services/node_catalog_service.h"

namespace cv::component::security {

Component::Component(std::shared_ptr<runshared::Context> context, Options options)
    : ComponentBase(std::move(context), "Security", "Security", security::State{}),
      clock_(options.clock ? std::move(options.clock) : base::SystemClock()),
      bcrypt_(options.bcrypt ? std::move(options.bcrypt) : BcryptFunc(CryptBcrypt)),
      manifest_store_(log()) {}

base::Error Component::Setup() {
  if (!context().node_catalog.Get()) {
    return base::Error::New("node catalog service is unavailable");
  }
  context().security.Fill(shared_from_this());
  security::State loaded = context().registration().IsRegistered() ? LoadState() : ResetState();
  const msg::SecuritySettings settings = loaded.settings;
  if (!SetSettings(loaded, settings, /*force=*/true)) loaded.settings = security::State{}.settings;
  const msg::SecuritySettings accepted = loaded.settings;
  const std::optional<msg::ManifestRequest> cached = loaded.manifest;
  SetManifest(loaded, {accepted, cached, /*cached=*/true}, /*force=*/true,
              /*report_errors=*/true);
  return {};
}

void Component::Cleanup() {
  StopManifestUpdateTimer();
  context().security.ClearIfMine(shared_from_this());
  manifest_store_.Close();
}

void Component::Reset() {
  // The framework has deleted the file and put the default state in force.
  StopManifestUpdateTimer();
  accepted_import_ = nullptr;
  accepted_received_.reset();
  accepted_settings_ = security::State{}.settings;
  manifest_store_.Publish(nullptr);
  ReplaceNodeCatalogManifest(nullptr);
}

void Component::Update(const msg::Request& request) {
  ApplyUpdate(request);  // the framework has no use for whether it was accepted
}

void Component::GetReport(msg::Report& report) {
  if (!report.security) report.security.emplace();
  report.security->settings = accepted_settings_;
  const runshared::SecurityManifestSnapshot snapshot = manifest_store_.Snapshot();
  if (snapshot.manifest) {
    report.security->manifest = snapshot.manifest->ExportReport();
  } else {
    report.security->manifest.reset();
  }
}

void Component::Commit(const security::State& state) {
  accepted_settings_ = state.settings;
  SetState(state);
}

void Component::ReplaceNodeCatalogManifest(const cv::security::Manifest* manifest) {
  const std::shared_ptr<runshared::NodeCatalogService> catalog = context().node_catalog.Get();
  if (!catalog) return;
  std::vector<runshared::NodeCatalogIdentity> identities;
  if (manifest != nullptr) {
    const std::string self_id = manifest->this_node() ? manifest->this_node()->id : std::string();
    identities.reserve(manifest->nodes().size());
    for (const cv::security::Node* node : manifest->nodes()) {
      if (node == nullptr) continue;
      identities.push_back({node->id, node->name, node->address,
                            node->is_self || (!self_id.empty() && node->id == self_id)});
    }
  }
  catalog->ReplaceManifestInventory(identities);
}

std::shared_ptr<const cryptography::OrganizationCipher> Component::Cipher() const {
  return context().registration().GenericOrganizationCipher();
}

runshared::SecurityManifestSnapshot Component::GetManifestSnapshot() const {
  return manifest_store_.Snapshot();
}

std::pair<runshared::SecurityManifestSubscriberID,
          base::ChanPtr<runshared::SecurityManifestChangedEvent>>
Component::SubscribeManifest(bool initial) {
  return manifest_store_.Subscribe(initial);
}

void Component::UnsubscribeManifest(runshared::SecurityManifestSubscriberID id) {
  manifest_store_.Unsubscribe(id);
}

base::Error Component::AuthenticateUser(const std::string& email, const std::string& password) {
  // The published object never changes: bcrypt runs on it without the store's lock.
  const runshared::SecurityManifestSnapshot snapshot = manifest_store_.Snapshot();
  return CheckUserPassword(snapshot.manifest.get(), email, password, bcrypt_);
}

std::string Component::GetSecurityEntityName(const std::string& type, const std::string& id) const {
  return SecurityEntityName(manifest_store_.Snapshot().manifest.get(), type, id);
}

base::Result<runshared::SecurityPoliciesSnapshot> Component::GetSecurityPolicies() const {
  return runshared::BuildSecurityPoliciesSnapshot(manifest_store_.Snapshot().manifest.get());
}

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context,
                                        Options options) {
  return MakeComponent<Component>(std::move(context), std::move(options));
}

}  // namespace cv::component::security
