// Acceptance of the controller's security settings and manifest.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/strings.h"
#include "pkg/cryptography/organization_cipher.h"
#include "pkg/runtime/component/security/component.h"
#include "pkg/security/security_settings.h"

namespace cv::component::security {

namespace {
cv::security::SecuritySettings EngineSettings(const msg::SecuritySettings& wire) {
  return {{wire.config.requires_manifest_signature}, cv::security::SealsFromRequest(wire.seals)};
}

// "[3: hash (signature) ...]".
std::string SealsText(const cv::security::Seals& seals) {
  std::string text = "[";
  for (const cv::security::SealRef& seal : seals) {
    if (text.size() > 1) text += " ";
    text += seal ? seal->String() : "<nil>";
  }
  return text + "]";
}

base::Error VerifyWithCipher(
    const std::shared_ptr<const cryptography::OrganizationCipher>& cipher,
    const std::function<base::Error(const cryptography::OrganizationCipher&)>& verify) {
  return cipher ? verify(*cipher) : cryptography::ErrNoAdminKey;
}
}  // namespace

bool Component::ApplyUpdate(const msg::Request& request) {
  if (!request.security) return false;
  const msg::SecurityRequest& section = *request.security;
  security::State working = State();
  const bool settings_accepted =
      section.settings && SetSettings(working, *section.settings, /*force=*/false);
  const std::optional<msg::ManifestRequest>& manifest = section.manifest;
  if (!manifest) {
    if (!settings_accepted) return false;
    if (!working.manifest) {
      Commit(working);
      return true;
    }
    // The accepted manifest, verified again under the new settings.
    const std::optional<msg::ManifestRequest> cached = working.manifest;
    return SetManifest(working, {working.settings, cached, /*cached=*/true}, /*force=*/true,
                       /*report_errors=*/true);
  }
  if (!settings_accepted) {
    return SetManifest(working, {working.settings, manifest}, /*force=*/false,
                       /*report_errors=*/true);
  }
  const msg::SecuritySettings settings = working.settings;
  if (SetManifest(working, {settings, manifest}, /*force=*/true, /*report_errors=*/false)) {
    return true;
  }
  log().Warn(
      "Security settings and manifest are inconsistent; retaining previously accepted settings");
  // Nothing was committed: the accepted state is the one before this request.
  security::State previous = State();
  const msg::SecuritySettings previous_settings = previous.settings;
  return SetManifest(previous, {previous_settings, manifest}, /*force=*/false,
                     /*report_errors=*/true);
}

bool Component::SetSettings(security::State& current, const msg::SecuritySettings& candidate,
                            bool force) {
  const cv::security::SecuritySettings engine = EngineSettings(candidate);
  if (!force) {
    const cv::security::SecuritySettings accepted = EngineSettings(current.settings);
    if (engine.Equal(&accepted)) return false;
  }
  if (base::Error err = VerifyWithCipher(Cipher(), [&](const cryptography::OrganizationCipher& c) {
        return engine.VerifySeal(c);
      })) {
    if (engine.config.requires_manifest_signature) {
      log().Info("Unsealed strict security settings; no seal required");
    } else if (!context().system_cfg.skip_signature_check) {
      log().Errorf("Invalid security settings: {}", err);
      return false;
    } else {
      log().Warnf("Invalid security settings; ignoring due to --skip-signature-check: {}", err);
    }
  }
  current.settings = {{engine.config.requires_manifest_signature}, engine.seals.Export()};
  return true;
}

base::Result<cv::security::CheckedManifest> Component::ImportCandidate(
    const msg::ManifestRequest& manifest, base::Time at) const {
  CV_ASSIGN_OR_RETURN(cv::security::CheckedManifest checked,
                      cv::security::ImportCheckedManifestAt(manifest, at));
  // The catalog and the compiler would act as the node the manifest marks.
  const std::string& serial = context().manifest.serial;
  for (const cv::security::Node* node : checked.manifest->nodes()) {
    if (node != nullptr && node->is_self && node->id != serial) {
      return base::Errorf("manifest marks node {} as this node; this node is {}",
                          base::Quote(node->id), base::Quote(serial));
    }
  }
  return checked;
}

bool Component::SetManifest(security::State& current, const Candidate& candidate, bool force,
                            bool report_errors) {
  // A manifest known to equal the accepted one imports to the same seals: nothing changes.
  if (!force && !candidate.cached && candidate.manifest && accepted_import_ && accepted_received_ &&
      *candidate.manifest == *accepted_received_) {
    return false;
  }
  const base::Time t = CurrentTime();
  std::optional<cv::security::CheckedManifest> checked;
  if (candidate.manifest) {
    base::Result<cv::security::CheckedManifest> imported = ImportCandidate(*candidate.manifest, t);
    if (!imported.ok()) {
      if (candidate.cached) {
        log().Warnf("Cached manifest invalid; clearing: {}", imported.error());
        ClearAcceptedManifest(current);
        return true;
      }
      if (report_errors) log().Errorf("Invalid manifest: {}", imported.error());
      return false;
    }
    checked = std::move(imported).value();
  }
  // The current import: the candidate's own when it is the cached manifest, else the one kept
  // since the acceptance (none after a failed import).
  const cv::security::Manifest* current_import =
      candidate.cached ? (checked ? checked->manifest.get() : nullptr) : accepted_import_.get();
  const bool changed =
      (current_import && checked && !current_import->seals().Equal(&checked->manifest->seals())) ||
      (current.manifest && !current_import && checked) ||
      (current.manifest.has_value() != candidate.manifest.has_value());
  if (!force && !changed) {
    if (candidate.manifest && accepted_import_) accepted_received_ = *candidate.manifest;
    return false;
  }
  if (checked) {
    cv::security::Manifest& manifest = *checked->manifest;
    if (candidate.settings.config.requires_manifest_signature) {
      if (base::Error err =
              VerifyWithCipher(Cipher(), [&](const cryptography::OrganizationCipher& c) {
                return cv::security::VerifyCheckedManifestSignature(*checked, c);
              })) {
        if (context().system_cfg.skip_signature_check) {
          log().Warnf("Invalid manifest signature; ignoring due to --skip-signature-check: {}",
                      err);
        } else if (candidate.cached) {
          log().Warnf("Cached manifest signature invalid; clearing: {}", err);
          ClearAcceptedManifest(current);
          return true;
        } else {
          if (report_errors) log().Errorf("Invalid manifest signature: {}", err);
          return false;
        }
      }
    } else {
      log().Debug("Skipping manifest signature verification due to relaxed security settings");
    }
    if (base::Error err = manifest.BuildDynamicMembershipGraph()) {
      if (candidate.cached) {
        log().Warnf("Cached manifest dynamic membership graph invalid; clearing: {}", err);
        ClearAcceptedManifest(current);
        return true;
      }
      if (report_errors) log().Errorf("Invalid manifest dynamic membership graph: {}", err);
      return false;
    }
    log().Debugf("Imported manifest (seal: {})", SealsText(manifest.seals()));
  }
  std::shared_ptr<const cv::security::Manifest> accepted =
      checked ? std::move(checked->manifest) : nullptr;
  accepted_received_ = candidate.manifest;
  current.manifest = accepted ? std::optional(accepted->ExportRequest()) : std::nullopt;
  // The file first, then the catalog, then the manifest's readers.
  Commit(current);
  ReplaceNodeCatalogManifest(accepted.get());
  manifest_store_.Publish(accepted);
  accepted_import_ = std::move(accepted);
  ScheduleActivityRecheck(accepted_import_.get());
  return true;
}

void Component::ClearAcceptedManifest(security::State& current) {
  current.manifest.reset();
  Commit(current);
  ReplaceNodeCatalogManifest(nullptr);
  manifest_store_.Publish(nullptr);
  accepted_import_ = nullptr;
  accepted_received_.reset();
  StopManifestUpdateTimer();
}

}  // namespace cv::component::security
