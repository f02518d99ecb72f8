// The credentials of one ICE negotiation with the live role state its copies share, and the
// role-conflict rules applied to a received check.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "pkg/stun/message.h"

namespace cv::ice {

enum class ICEAgentRole { kControlling, kControlled };

// "controlling" or "controlled".
std::string_view ICEAgentRoleString(ICEAgentRole role);
ICEAgentRole OppositeRole(ICEAgentRole role);

// The live role and tie-breakers of one generation.
struct ICERoleState {
  ICERoleState(ICEAgentRole role, std::uint64_t local, std::uint64_t peer)
      : local_role(role), local_tie_breaker(local), peer_tie_breaker(peer) {}

  mutable base::SharedMutex mutex;
  ICEAgentRole local_role GUARDED_BY(mutex);
  std::uint64_t local_tie_breaker GUARDED_BY(mutex);
  std::uint64_t peer_tie_breaker GUARDED_BY(mutex);
};

// What a received check asks of the local role.
struct RoleConflictResult {
  bool conflict = false;  // refuse the request with a role-conflict answer
  bool switched = false;  // the local role has just changed
};

// Credentials, roles and tie-breakers of one negotiation. Copies share role_state.
struct AuthConfig {
  std::string local_serial;
  std::string peer_serial;
  std::string local_ufrag;
  std::string local_password;
  std::string peer_ufrag;
  std::string peer_password;
  ICEAgentRole local_role = ICEAgentRole::kControlled;  // the role at the start
  std::uint64_t local_tie_breaker = 0;
  std::uint64_t peer_tie_breaker = 0;
  std::shared_ptr<ICERoleState> role_state;

  // Attaches a role state from the start values when there is none.
  void EnsureRoleState();

  ICEAgentRole LocalRoleValue() const;
  bool IsControlling() const { return LocalRoleValue() == ICEAgentRole::kControlling; }
  std::uint64_t LocalTieBreakerValue() const;
  std::uint64_t PeerTieBreakerValue() const;
  // Without a role state these change nothing.
  void SetLocalRole(ICEAgentRole role) const;
  void SetTieBreakers(std::uint64_t local, std::uint64_t peer) const;
  // Switches to the opposite of `from` when the role is still `from`; true when it switched.
  bool SwitchLocalRoleFrom(ICEAgentRole from) const;

  // RFC 8445 section 7.3.1.1 for a check from a requester in `role` with `tie_breaker`: the
  // larger tie-breaker ends up controlling, an equal one counts as the requester's. Read and
  // switch are one step under the role state's lock, so two checks at once cannot both act on
  // the old role.
  RoleConflictResult ResolveRoleConflict(ICEAgentRole role, std::uint64_t tie_breaker) const;
};

struct ICERequestRole {
  ICEAgentRole role = ICEAgentRole::kControlled;
  std::uint64_t tie_breaker = 0;
  bool use_candidate = false;
};

// The requester's role from exactly one of ICE-CONTROLLING and ICE-CONTROLLED (an attribute
// that is not 8 bytes long counts as absent): "invalid ICE role attributes: both controlling
// and controlled" or "missing ICE role attribute" otherwise.
base::Result<ICERequestRole> ParseICERequestRole(const stun::Message& request);

struct CheckedBindingRequest {
  ICERequestRole requester;
  RoleConflictResult resolved;
};
// A binding request checked against auth: the username "local:peer" ("missing username" or
// "invalid username, expected: %s, received: %s"), the integrity with the local password
// ("missing or invalid password") and the requester's role (ParseICERequestRole); then its role
// conflict resolved (AuthConfig::ResolveRoleConflict).
base::Result<CheckedBindingRequest> CheckBindingRequest(const AuthConfig& auth,
                                                        const stun::Message& request);

// The Binding error response 487 to the request, signed with key and fingerprinted.
base::Result<stun::Message> BuildRoleConflictResponse(const stun::Message& request,
                                                      std::string_view key);

}  // namespace cv::ice
