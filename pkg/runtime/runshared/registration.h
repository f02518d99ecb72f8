// Registration: the node's registration with one organisation for one profile runtime. It keeps
// the state in "reg.json" in the runtime's state folder, opens the administrator key the
// controller sends encrypted for this node, and offers the key and the ciphers built on it.
// Every change is announced on the event bus as "registration.state.changed".
//
// Threads: the runtime's loop loads and changes the registration; components read the state and
// the ciphers from their own threads. One mutex guards the state and the ciphers; a change
// replaces both together only after the file was written, so a reader never sees a state that
// is not stored.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "logging/logger.h"
#include "pkg/cryptography/keys.h"
#include "pkg/cryptography/node_cipher.h"
#include "pkg/cryptography/organization_cipher.h"
#include "pkg/filestore/state_store.h"
#include "pkg/msg/envelope_params.h"
#include "pkg/runtime/runshared/registration_state.h"

namespace cv::runshared {

class Context;

class Registration {
 public:
  // The state is the default one until LoadState; the context owns the registration.
  Registration(const Context& context, logging::Logger log);
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Loads "reg.json"; true when a valid file was loaded. A missing or invalid file leaves the
  // default state.
  bool LoadState();

  // The admin key that the controller encrypted for this node, opened ("invalid admin key: %s");
  // nothing changes.
  base::Result<cryptography::Key> OpenAdminKey(const std::string& encrypted_admin_key) const;
  // Opens the encrypted admin key ("invalid admin key: %s"), stores the registered state ("store
  // registration state: %w": nothing changes in memory and nothing is published), then swaps the
  // state and the ciphers and publishes the event.
  base::Error MarkRegistered(const msg::Organization& organization,
                             const std::string& encrypted_admin_key, const msg::Product& product);
  // Deletes "reg.json", replaces the state with the empty one and publishes the event. A failed
  // deletion is logged at error level and returned ("delete registration state: %w"); memory
  // and event follow the controller's word all the same.
  base::Error MarkUnregistered();

  bool IsRegistered() const;
  const Context& GetContext() const { return context_; }
  msg::Product Product() const;
  msg::Organization Organization() const;
  std::optional<cryptography::Key> AdminKey() const;
  base::Time UpdatedAt() const;
  // A copy of the whole state.
  RegistrationState State() const;

  const cryptography::NodeCipher& NodeCipher() const { return node_cipher_; }
  // The ciphers of the current state; rebuilt from it first when they are missing.
  std::shared_ptr<const cryptography::OrganizationCipher> NodeOrganizationCipher() const;
  std::shared_ptr<const cryptography::OrganizationCipher> GenericOrganizationCipher() const;

 private:
  struct Ciphers {
    std::shared_ptr<const cryptography::OrganizationCipher> node;
    std::shared_ptr<const cryptography::OrganizationCipher> generic;
  };
  Ciphers BuildCiphers(const RegistrationState& state) const;
  void EnsureCiphersLocked() const REQUIRES(mu_);
  void Publish(bool registered) const;

  const Context& context_;
  const logging::Logger log_;
  const filestore::StateStore<RegistrationState> store_;
  const cryptography::NodeCipher node_cipher_;

  mutable base::Mutex mu_;  // guards state_ and ciphers_
  RegistrationState state_ GUARDED_BY(mu_);
  mutable Ciphers ciphers_ GUARDED_BY(mu_);
};

// The registration of context; throws std::logic_error("no registration context") without one.
std::unique_ptr<Registration> NewRegistration(const Context* context, logging::Logger log);

}  // namespace cv::runshared
