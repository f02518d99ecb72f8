// SecurityService: the accepted security manifest, user sign-in and the security diagnostics,
// offered by the security component in the Context's Security slot. Callers take the face they need
// from the slot (Slot::GetAs); an object without it counts as an absent service. Every method may
// be called from any thread; the manifest's change events carry its generation, and a full queue
// holds the newest one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/error.h"
#include "pkg/runtime/runshared/records/diagnostics_records.h"

namespace cv::security {
class Manifest;
}  // namespace cv::security

namespace cv::runshared {

struct SecurityManifestSnapshot {
  std::uint64_t generation = 0;
  std::shared_ptr<const security::Manifest> manifest;  // never changed once published; may be null
};

struct SecurityManifestChangedEvent {
  std::uint64_t generation = 0;  // the manifest generation when the event was sent

  friend bool operator==(const SecurityManifestChangedEvent&,
                         const SecurityManifestChangedEvent&) = default;
};
using SecurityManifestSubscriberID = std::int64_t;

class SecurityManifestReader {
 public:
  virtual ~SecurityManifestReader() = default;
  virtual SecurityManifestSnapshot GetManifestSnapshot() const = 0;
  // The initial event carries the current generation.
  virtual std::pair<SecurityManifestSubscriberID, base::ChanPtr<SecurityManifestChangedEvent>>
  SubscribeManifest(bool initial) = 0;
  virtual void UnsubscribeManifest(SecurityManifestSubscriberID id) = 0;
};

class SecurityAuthenticator {
 public:
  virtual ~SecurityAuthenticator() = default;
  // ErrSecurityServiceUnavailable without an accepted manifest, ErrInvalidSecurityCredentials
  // for an unknown user or a wrong password.
  virtual base::Error AuthenticateUser(const std::string& email, const std::string& password) = 0;
};

class SecurityService : public virtual SecurityManifestReader,
                        public virtual SecurityAuthenticator,
                        public virtual SecurityDiagnosticsService {};

}  // namespace cv::runshared
