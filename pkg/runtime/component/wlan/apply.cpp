// Reconciling the settings with the host: deciding, decrypting, the scripts and the owner copies.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/result.h"
#include "base/strings.h"
#include "pkg/cryptography/keys.h"
#include "pkg/cryptography/node_cipher.h"
#include "pkg/cryptography/organization_cipher.h"
#include "pkg/runtime/component/wlan/component.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/utils/spawn/look_path.h"
#include "pkg/utils/spawn/run.h"

namespace cv::component::wlan {
namespace {

constexpr std::string_view kServedWlan = "served-wlan";

// The output for a log line, the pass phrase (when there is one) as "***".
std::string MaskedOutput(std::string output, const std::string& psk) {
  output = spawn::TrimmedOutput(std::move(output));
  if (psk.empty()) return output;
  for (std::size_t at = 0; (at = output.find(psk, at)) != std::string::npos; at += 3) {
    output.replace(at, psk.size(), "***");
  }
  return output;
}

}  // namespace

bool Component::ShouldApply(const wlan::State& state,
                            const connectivity::ResolvedPolicySnapshot& snapshot) const {
  if (state.ssid.empty() || state.country_code.empty() || state.enc_wpa_psk.empty()) return false;
  if (state.activation_mode.empty() || state.activation_mode == msg::kWlanActivationAlways) {
    return true;
  }
  if (state.activation_mode == msg::kWlanActivationPolicy) {
    for (const connectivity::ResolvedLocalNetwork& network : snapshot.local_networks) {
      if (network.intent.Any() && network.network_type == kServedWlan) return true;
    }
    return false;
  }
  log().Warnf("Unknown WLAN activation mode {}", base::Quote(state.activation_mode));
  return false;
}

bool Component::Reconcile(wlan::State& state, bool force,
                          const connectivity::ResolvedPolicySnapshot& snapshot) {
  if (!ShouldApply(state, snapshot)) return ClearAppliedConfig(state, force);
  if (state.is_applied && !force) return false;
  std::string psk = DecryptWlanPassword(state.enc_wpa_psk);
  if (psk.empty()) return ClearAppliedConfig(state, force);
  EnableWlan(state, psk);
  msg::NullableList<msg::OwnerEncWPAPSK> copies =
      EncryptOwnerWPAPSK(psk, state.owner_email, state.OwnerKeys());
  const bool same_copies = copies.value_or(std::vector<msg::OwnerEncWPAPSK>{}) ==
                           state.owner_enc_wpa_psk.value_or(std::vector<msg::OwnerEncWPAPSK>{});
  const bool changed = psk != applied_psk_ || !same_copies || !state.is_applied;
  applied_psk_ = std::move(psk);
  state.owner_enc_wpa_psk = std::move(copies);
  state.is_applied = true;
  return changed;
}

bool Component::ClearAppliedConfig(wlan::State& state, bool force) {
  const bool had_copies = state.owner_enc_wpa_psk && !state.owner_enc_wpa_psk->empty();
  if (force || state.is_applied || !applied_psk_.empty() || had_copies) DisableWlan();
  const bool changed = !applied_psk_.empty() || had_copies || state.is_applied;
  applied_psk_.clear();
  state.owner_enc_wpa_psk = std::nullopt;
  state.is_applied = false;
  return changed;
}

std::string Component::DecryptWlanPassword(const std::string& enc_wpa_psk) const {
  std::shared_ptr<const cryptography::OrganizationCipher> cipher =
      context().registration().NodeOrganizationCipher();
  if (!cipher) {
    log().Error("no organization cipher");
    return "";
  }
  if (enc_wpa_psk.empty()) return "";
  base::Result<base::Bytes> sealed = base::Base64Decode(enc_wpa_psk);
  if (!sealed.ok()) {
    log().Error("decode WLAN password failed");
    return "";
  }
  base::Result<std::string> psk = cipher->DecryptWlanPassword(*sealed);
  if (!psk.ok()) {
    log().Error("decrypt WLAN password failed");
    return "";
  }
  return *psk;
}

msg::NullableList<msg::OwnerEncWPAPSK> Component::EncryptOwnerWPAPSK(
    const std::string& psk, const std::string& email, const std::vector<std::string>& keys) const {
  if (psk.empty()) return std::nullopt;
  std::vector<msg::OwnerEncWPAPSK> copies;
  for (std::size_t j = 0; j < keys.size(); ++j) {
    base::Result<cryptography::Key> key = cryptography::NewKeyFromBase64(keys[j]);
    if (!key.ok()) {
      log().Errorf("decode owner key {} failed", j);
      continue;
    }
    const cryptography::NodeUserCipher cipher(context().manifest.serial, *context().identity_keys,
                                              email, *key);
    base::Result<base::Bytes> sealed =
        cipher.Encrypt(base::AsBytes(psk), cryptography::kPurposeWlanPassword);
    if (!sealed.ok()) {
      log().Errorf("encrypt WLAN password with owner key {} failed", j);
      continue;
    }
    copies.push_back({.public_key = keys[j], .enc_wpa_psk = base::Base64Encode(*sealed)});
  }
  if (copies.empty()) return std::nullopt;
  return copies;
}

void Component::EnableWlan(const wlan::State& state, const std::string& psk) {
  log().Infof("Enabling WLAN with SSID '{}'", state.ssid);
  base::Result<std::string> script = spawn::LookPath(kApplyScript, search_path_);
  if (!script.ok()) {
    log().Warnf("No WLAN apply script '{}' available", kApplyScript);
    if (!script.error().Is(spawn::ErrNotFound)) log().Warnf("{}", script.error());
    return;
  }
  spawn::ProgramRun run = spawn::RunProgram(
      base::Background(), {.path = *script,
                           .environment = {{"CV_WLAN_SSID=" + state.ssid, "CV_WLAN_WPA_PSK=" + psk,
                                            "CV_WLAN_COUNTRY_CODE=" + state.country_code}},
                           .limit = kScriptLimit});
  if (!run.error) return;
  log().Debugf("> {}", MaskedOutput(std::move(run.output), psk));
  log().Errorf("error executing wlan apply script: {}", run.error);
}

void Component::DisableWlan() {
  base::Result<std::string> script = spawn::LookPath(kResetScript, search_path_);
  if (!script.ok()) {
    if (!script.error().Is(spawn::ErrNotFound)) log().Warnf("{}", script.error());
    return;
  }
  log().Info("Disabling WLAN");
  spawn::ProgramRun run =
      spawn::RunProgram(base::Background(), {.path = *script, .limit = kScriptLimit});
  if (!run.error) return;
  log().Debugf("> {}", MaskedOutput(std::move(run.output), applied_psk_));
  log().Errorf("error executing wlan reset script: {}", run.error);
}

}  // namespace cv::component::wlan
