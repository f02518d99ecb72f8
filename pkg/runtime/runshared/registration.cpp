#include "pkg/runtime/runshared/registration.h"

#include <fmt/format.h>

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "base/base64.h"
#include "base/mutex.h"
#include "pkg/events/events.h"
#include "pkg/filestore/files.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/runtime/runshared/records/runtime_events.h"

namespace cv::runshared {
namespace {

std::string StatePath(const Context& context) {
  return (std::filesystem::path(context.paths.state_dir) / kRegistrationStateFile).string();
}

}  // namespace

Registration::Registration(const Context& context, logging::Logger log)
    : context_(context),
      log_(std::move(log)),
      store_(StatePath(context), context.paths.read_file, context.paths.write_file, log_),
      node_cipher_(context.manifest.serial, *context.identity_keys) {}

std::unique_ptr<Registration> NewRegistration(const Context* context, logging::Logger log) {
  if (context == nullptr) throw std::logic_error("no registration context");
  return std::make_unique<Registration>(*context, std::move(log));
}

Registration::Ciphers Registration::BuildCiphers(const RegistrationState& state) const {
  const cryptography::Key key = state.admin_key.value_or(cryptography::Key());
  return Ciphers{
      std::make_shared<const cryptography::OrganizationCipher>(state.organization.id,
                                                               context_.manifest.serial, key),
      std::make_shared<const cryptography::OrganizationCipher>(state.organization.id, "", key)};
}

void Registration::EnsureCiphersLocked() const {
  if (!ciphers_.node || !ciphers_.generic) ciphers_ = BuildCiphers(state_);
}

bool Registration::LoadState() {
  std::optional<RegistrationState> loaded = store_.Load();
  base::MutexLock lock(mu_);
  if (!loaded) {
    state_ = RegistrationState{};
    ciphers_ = {};
    return false;
  }
  state_ = std::move(*loaded);
  ciphers_ = state_.IsRegistered() ? BuildCiphers(state_) : Ciphers{};
  return true;
}

base::Result<cryptography::Key> Registration::OpenAdminKey(
    const std::string& encrypted_admin_key) const {
  base::Result<base::Bytes> message = base::Base64Decode(encrypted_admin_key);
  if (!message.ok()) return base::Errorf("invalid admin key: {}", message.error().Message());
  base::Result<cryptography::Key> admin_key = node_cipher_.DecryptAdminKey(*message);
  if (!admin_key.ok()) return base::Errorf("invalid admin key: {}", admin_key.error().Message());
  return admin_key;
}

base::Error Registration::MarkRegistered(const msg::Organization& organization,
                                         const std::string& encrypted_admin_key,
                                         const msg::Product& product) {
  base::Result<cryptography::Key> admin_key = OpenAdminKey(encrypted_admin_key);
  if (!admin_key.ok()) return admin_key.error();

  RegistrationState next;
  next.product = product;
  next.organization = organization;
  next.admin_key = *admin_key;
  next.updated_at = base::Time::Now().UTC();
  next.default_up = false;
  if (base::Error err = store_.SavePrivate(next)) {
    return base::Errorf("store registration state: {}", err);
  }
  Ciphers ciphers = BuildCiphers(next);
  {
    base::MutexLock lock(mu_);
    state_ = std::move(next);
    ciphers_ = std::move(ciphers);
  }
  Publish(true);
  return {};
}

base::Error Registration::MarkUnregistered() {
  base::Error deleted = context_.paths.delete_file ? context_.paths.delete_file(store_.path())
                                                   : filestore::DeleteFile(store_.path());
  if (deleted) {
    log_.Errorf("Deleting registration state failed: {}", deleted);
  } else {
    log_.Debug("State reset successfully");
  }
  RegistrationState empty;
  empty.updated_at = base::Time::Now().UTC();
  empty.default_up = false;
  {
    base::MutexLock lock(mu_);
    state_ = std::move(empty);
    ciphers_ = {};
  }
  Publish(false);
  if (deleted) return base::Errorf("delete registration state: {}", deleted);
  return {};
}

void Registration::Publish(bool registered) const {
  events::Event event;
  event.type = std::string(kEventRegistrationStateChanged);
  event.subject = context_.runtime_cfg.subject;
  event.timestamp = base::Time::Now().UTC();
  event.payload =
      std::make_shared<const EventRegistrationStatePayload>(context_.runtime_cfg.id, registered);
  events::PublishAsync(std::move(event));
}

bool Registration::IsRegistered() const {
  base::MutexLock lock(mu_);
  return state_.IsRegistered();
}

msg::Product Registration::Product() const {
  base::MutexLock lock(mu_);
  return state_.product;
}

msg::Organization Registration::Organization() const {
  base::MutexLock lock(mu_);
  return state_.organization;
}

std::optional<cryptography::Key> Registration::AdminKey() const {
  base::MutexLock lock(mu_);
  return state_.admin_key;
}

base::Time Registration::UpdatedAt() const {
  base::MutexLock lock(mu_);
  return state_.updated_at;
}

RegistrationState Registration::State() const {
  base::MutexLock lock(mu_);
  return state_;
}

std::shared_ptr<const cryptography::OrganizationCipher> Registration::NodeOrganizationCipher()
    const {
  base::MutexLock lock(mu_);
  EnsureCiphersLocked();
  return ciphers_.node;
}

std::shared_ptr<const cryptography::OrganizationCipher> Registration::GenericOrganizationCipher()
    const {
  base::MutexLock lock(mu_);
  EnsureCiphersLocked();
  return ciphers_.generic;
}

}  // namespace cv::runshared
