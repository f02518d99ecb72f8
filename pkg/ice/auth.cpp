#include "pkg/ice/auth.h"

#include "base/mutex.h"
#include "pkg/stun/attributes.h"

namespace cv::ice {

std::string_view ICEAgentRoleString(ICEAgentRole role) {
  return role == ICEAgentRole::kControlling ? "controlling" : "controlled";
}

ICEAgentRole OppositeRole(ICEAgentRole role) {
  return role == ICEAgentRole::kControlling ? ICEAgentRole::kControlled
                                            : ICEAgentRole::kControlling;
}

void AuthConfig::EnsureRoleState() {
  if (role_state) return;
  role_state = std::make_shared<ICERoleState>(local_role, local_tie_breaker, peer_tie_breaker);
}

ICEAgentRole AuthConfig::LocalRoleValue() const {
  if (!role_state) return local_role;
  base::ReaderLock lock(role_state->mutex);
  return role_state->local_role;
}

std::uint64_t AuthConfig::LocalTieBreakerValue() const {
  if (!role_state) return local_tie_breaker;
  base::ReaderLock lock(role_state->mutex);
  return role_state->local_tie_breaker;
}

std::uint64_t AuthConfig::PeerTieBreakerValue() const {
  if (!role_state) return peer_tie_breaker;
  base::ReaderLock lock(role_state->mutex);
  return role_state->peer_tie_breaker;
}

void AuthConfig::SetLocalRole(ICEAgentRole role) const {
  if (!role_state) return;
  base::MutexLock lock(role_state->mutex);
  role_state->local_role = role;
}

void AuthConfig::SetTieBreakers(std::uint64_t local, std::uint64_t peer) const {
  if (!role_state) return;
  base::MutexLock lock(role_state->mutex);
  role_state->local_tie_breaker = local;
  role_state->peer_tie_breaker = peer;
}

bool AuthConfig::SwitchLocalRoleFrom(ICEAgentRole from) const {
  if (!role_state) return false;
  base::MutexLock lock(role_state->mutex);
  if (role_state->local_role != from) return false;
  role_state->local_role = OppositeRole(from);
  return true;
}

namespace {

RoleConflictResult ResolveRoleConflictOn(ICEAgentRole& local_role, std::uint64_t local_tie_breaker,
                                         std::uint64_t& peer_tie_breaker, ICEAgentRole role,
                                         std::uint64_t tie_breaker) {
  if (role != local_role) {
    peer_tie_breaker = tie_breaker;
    return {};
  }
  const bool local_wins = local_tie_breaker > tie_breaker;
  // Controlled: the larger local value takes control. Controlling: it keeps control by refusing.
  if (local_wins == (local_role == ICEAgentRole::kControlling)) {
    return {.conflict = true, .switched = false};
  }
  local_role = OppositeRole(local_role);
  peer_tie_breaker = tie_breaker;
  return {.conflict = false, .switched = true};
}

}  // namespace

RoleConflictResult AuthConfig::ResolveRoleConflict(ICEAgentRole role,
                                                   std::uint64_t tie_breaker) const {
  if (!role_state) {
    ICEAgentRole local = local_role;
    std::uint64_t peer = peer_tie_breaker;
    return ResolveRoleConflictOn(local, local_tie_breaker, peer, role, tie_breaker);
  }
  base::MutexLock lock(role_state->mutex);
  return ResolveRoleConflictOn(role_state->local_role, role_state->local_tie_breaker,
                               role_state->peer_tie_breaker, role, tie_breaker);
}

base::Result<CheckedBindingRequest> CheckBindingRequest(const AuthConfig& auth,
                                                        const stun::Message& request) {
  auto username = stun::GetUsername(request);
  if (!username.ok()) return base::Error::New("missing username");
  const std::string expected = auth.local_ufrag + ":" + auth.peer_ufrag;
  if (*username != expected) {
    return base::Errorf("invalid username, expected: {}, received: {}", expected, *username);
  }
  if (request.CheckMessageIntegrity(auth.local_password)) {
    return base::Error::New("missing or invalid password");
  }
  CV_ASSIGN_OR_RETURN(const ICERequestRole requester, ParseICERequestRole(request));
  return CheckedBindingRequest{requester,
                               auth.ResolveRoleConflict(requester.role, requester.tie_breaker)};
}

base::Result<ICERequestRole> ParseICERequestRole(const stun::Message& request) {
  stun::ICEControllingAttr controlling;
  stun::ICEControlledAttr controlled;
  const bool has_controlling = !controlling.GetFrom(request);
  const bool has_controlled = !controlled.GetFrom(request);
  if (has_controlling && has_controlled) {
    return base::Error::New("invalid ICE role attributes: both controlling and controlled");
  }
  if (!has_controlling && !has_controlled) return base::Error::New("missing ICE role attribute");
  return ICERequestRole{
      .role = has_controlling ? ICEAgentRole::kControlling : ICEAgentRole::kControlled,
      .tie_breaker = has_controlling ? controlling.value : controlled.value,
      .use_candidate = !stun::UseCandidateAttr{}.GetFrom(request)};
}

base::Result<stun::Message> BuildRoleConflictResponse(const stun::Message& request,
                                                      std::string_view key) {
  stun::Message response = stun::Message::WithTransactionID(stun::kBindingError, request.ID());
  const stun::ErrorCodeAttr code{.code = 487, .reason = {}};
  CV_RETURN_IF_ERROR(code.AddTo(response));
  CV_RETURN_IF_ERROR(response.AddMessageIntegrity(key));
  CV_RETURN_IF_ERROR(response.AddFingerprint());
  return response;
}

}  // namespace cv::ice
