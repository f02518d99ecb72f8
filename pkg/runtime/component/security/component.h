// The security component ("Security"): accepts the controller's security settings and manifest
// against the organisation's seals, keeps the accepted pair in "security.json", hands the
// manifest's nodes to the node catalog, publishes the imported manifest in its store and looks
// at time-bounded policies again when their activity changes. It fills the Context's Security
// slot with the read side: the manifest, the policy list, entity names and the user check.
//
// Threads: acceptance, rechecks, reset and setup run on the component's loop and touch the
// accepted state, the kept import and the timer there only, without a lock. Readers on other
// threads see the store (manifest_store.h). The recheck timer only posts to the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/security/manifest_store.h"
#include "pkg/runtime/component/security/state.h"
#include "pkg/runtime/component/security/user_check.h"
#include "pkg/runtime/runshared/services/security_service.h"
#include "pkg/security/manifest_checked_import.h"

namespace cv::component::security {

// How often time-bounded policies are looked at again, at the latest.
inline constexpr base::Duration kActivityRecheckCap = std::chrono::seconds(60);

struct Options {
  std::shared_ptr<base::TimeSource> clock;  // the time of imports and the recheck timer
  BcryptFunc bcrypt;                        // the user check's bcrypt
};

class Component final : public ComponentBase<State>,
                        public runshared::SecurityService,
                        public std::enable_shared_from_this<Component> {
 public:
  Component(std::shared_ptr<runshared::Context> context, Options options);

  // Component.
  void Cleanup() override;
  void GetReport(msg::Report& report) override;
  void Reset() override;
  base::Error Setup() override;
  void Update(const msg::Request& request) override;

  // SecurityService.
  runshared::SecurityManifestSnapshot GetManifestSnapshot() const override;
  std::pair<runshared::SecurityManifestSubscriberID,
            base::ChanPtr<runshared::SecurityManifestChangedEvent>>
  SubscribeManifest(bool initial) override;
  void UnsubscribeManifest(runshared::SecurityManifestSubscriberID id) override;
  base::Error AuthenticateUser(const std::string& email, const std::string& password) override;
  std::string GetSecurityEntityName(const std::string& type, const std::string& id) const override;
  base::Result<runshared::SecurityPoliciesSnapshot> GetSecurityPolicies() const override;

 private:
  // What a manifest acceptance verifies: the settings to verify under and the wire manifest.
  struct Candidate {
    const msg::SecuritySettings& settings;
    const std::optional<msg::ManifestRequest>& manifest;
    bool cached = false;  // the manifest is the one accepted (or loaded): a failure clears it
  };

  // Acceptance (acceptance.cpp).
  bool ApplyUpdate(const msg::Request& request);
  bool SetSettings(security::State& current, const msg::SecuritySettings& candidate, bool force);
  bool SetManifest(security::State& current, const Candidate& candidate, bool force,
                   bool report_errors);
  void ClearAcceptedManifest(security::State& current);
  // The import of a candidate, with the own-node check.
  base::Result<cv::security::CheckedManifest> ImportCandidate(const msg::ManifestRequest& manifest,
                                                              base::Time at) const;
  // Stores the working record as the accepted state.
  void Commit(const security::State& state);
  void ReplaceNodeCatalogManifest(const cv::security::Manifest* manifest);

  // Recheck (recheck.cpp).
  void UpdateManifest();
  void ScheduleActivityRecheck(const cv::security::Manifest* manifest);
  void StopManifestUpdateTimer();

  base::Time CurrentTime() const { return clock_->Now(); }
  std::shared_ptr<const cryptography::OrganizationCipher> Cipher() const;

  const std::shared_ptr<base::TimeSource> clock_;
  const BcryptFunc bcrypt_;
  ManifestStore manifest_store_;
  // The import of the accepted manifest (the object published), kept so that an acceptance
  // does not import it again; null when none is accepted.
  std::shared_ptr<const cv::security::Manifest> accepted_import_;
  // A wire manifest known to equal the accepted one: a request carrying it again changes nothing.
  std::optional<msg::ManifestRequest> accepted_received_;
  msg::SecuritySettings accepted_settings_ = security::State{}.settings;  // for the reports
  std::shared_ptr<base::ClockTimer> manifest_update_timer_;
  std::uint64_t timer_token_ = 0;  // moves on at every stop: a late expiry is dropped
};

// Options left empty take the system clock and libcrypt.
std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context,
                                        Options options = {});

}  // namespace cv::component::security
