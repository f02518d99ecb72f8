#include "pkg/profiles/multi_user_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/strings.h"
#include "pkg/filestore/bootstrap_secret.h"
#include "pkg/profiles/controller_host.h"
#include "pkg/profiles/profshared/errors.h"
#include "pkg/profiles/subject.h"
#include "pkg/profiles/translate_events.h"
#include "pkg/runtime/runshared/records/runtime_events.h"

namespace cv::profiles {

using profshared::ErrNotOnBehalfOfAnyUser;
using profshared::ErrProfileNotFound;
using profshared::Profile;
using profshared::ProfileDBO;

namespace {

// Whether candidate is the newer of two standby records: update time, then creation time,
// then the greater id.
bool StandbyProfileIsNewer(const ProfileDBO& candidate, const ProfileDBO& best) {
  if (candidate.updated_at != best.updated_at) return candidate.updated_at > best.updated_at;
  if (candidate.created_at != best.created_at) return candidate.created_at > best.created_at;
  return candidate.id > best.id;
}

// The records to keep (regular ones and the newest standby record, in order) and the ids of
// the other standby records.
std::pair<std::vector<ProfileDBO>, std::vector<std::string>> NormalizeStandbyProfileDBOs(
    const std::vector<ProfileDBO>& records) {
  const ProfileDBO* best = nullptr;
  for (const ProfileDBO& dbo : records) {
    if (dbo.is_standby && (best == nullptr || StandbyProfileIsNewer(dbo, *best))) best = &dbo;
  }
  std::vector<ProfileDBO> keep;
  std::vector<std::string> stale;
  for (const ProfileDBO& dbo : records) {
    if (dbo.is_standby && &dbo != best) {
      stale.push_back(dbo.id);
    } else {
      keep.push_back(dbo);
    }
  }
  return {std::move(keep), std::move(stale)};
}

}  // namespace

ProfilesManagerMultiUser::ProfilesManagerMultiUser(system::SystemCfg cfg, MultiUserParts parts)
    : ProfileQueryForwarder({.connectivity_targets = kGateUp, .dns_cache_clear = kMapNotUp}),
      log_(logging::NewLogger("Profiles")),
      system_cfg_(std::move(cfg)),
      last_active_recorder_(std::move(parts.last_active_recorder)),
      new_profile_runtime_(std::move(parts.new_profile_runtime)),
      tables_(parts.tables != nullptr ? *parts.tables : DefaultProfileEventTables()) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel_translator_ = std::move(cancel);
  translator_ = StartProfileEventTranslator(ctx, {*this, *this, *this}, tables_);
}

ProfilesManagerMultiUser::~ProfilesManagerMultiUser() {
  EndWatcher();
  cancel_translator_();
  translator_.reset();
}

void ProfilesManagerMultiUser::EndWatcher() {
  if (cancel_watcher_) cancel_watcher_();
  watcher_.reset();
  cancel_watcher_ = nullptr;
}

base::Error ProfilesManagerMultiUser::Start() {
  EndWatcher();
  {
    CacheWriteLock lock(cache_.mu);
    cache_.context_by_subject.clear();
    cache_.by_id.clear();
    cache_.by_subject_and_name.clear();
    cache_.standby_by_subject.clear();
    cache_.loaded = true;
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel_watcher_ = std::move(cancel);
  // Subscribed before anything loads, so no registration change is missed.
  watcher_ = std::make_unique<EventReader>(
      "profile-watch", tables_.bus(), ctx,
      [this](const events::Event& event) { HandleProfileEvent(event); });
  base::Result<std::vector<std::string>> subjects = filestore::GetSubjects();
  if (!subjects.ok()) return base::Errorf("getting users: {}", subjects.error());
  for (const std::string& subject : *subjects) LoadSubject(subject);
  return {};
}

void ProfilesManagerMultiUser::LoadSubject(const std::string& subject) {
  base::Result<ContextPtr> made = profshared::NewContext(subject, system_cfg_);
  if (!made.ok()) {
    log_.Errorf("Loading user profiles for {}: {}", base::Quote(subject), made.error());
    return;
  }
  const ContextPtr pctx = *made;
  {
    CacheWriteLock lock(cache_.mu);
    cache_.context_by_subject[subject] = pctx;
  }
  base::Result<std::vector<ProfileDBO>> records = store_.List(*pctx);
  if (!records.ok()) {
    log_.Errorf("Loading user profiles for {}: {}", base::Quote(subject), records.error());
    return;
  }
  auto [keep, stale] = NormalizeStandbyProfileDBOs(*records);
  for (const std::string& id : stale) {
    if (base::Error err = store_.Delete(*pctx, id)) {
      log_.Warnf("Deleting stale standby profile {} of user {}: {}", base::Quote(id),
                 base::Quote(subject), err);
    }
  }
  int regular = 0;
  for (const ProfileDBO& dbo : keep) {
    // The configured controller is the administrator's; a user's record names a host only.
    if (base::Error err = dbo.controller == system_cfg_.controller
                              ? base::Error()
                              : ValidateControllerHost(dbo.controller)) {
      log_.Warnf("Not loading profile {} of user {}: {}", base::Quote(dbo.id), base::Quote(subject),
                 err);
      continue;
    }
    if (!dbo.is_standby && ++regular > kMaxProfilesPerUser) {
      log_.Warnf("Not loading profile {} of user {}: more than {} profiles", base::Quote(dbo.id),
                 base::Quote(subject), kMaxProfilesPerUser);
      continue;
    }
    base::Result<ProfileRuntimePtr> rt = new_profile_runtime_(*pctx, dbo);
    if (!rt.ok()) {
      log_.Errorf("Instantiating profile {} of user {}: {}", base::Quote(dbo.id),
                  base::Quote(subject), rt.error());
      continue;
    }
    {
      CacheWriteLock lock(cache_.mu);
      CacheProfileRuntimeLocked(lock, *rt);
    }
    base::Result<bool> promoted =
        PromoteRegisteredStandbyProfile(WithSubject(base::Background(), subject), *pctx, *rt);
    if (!promoted.ok()) {
      log_.Warnf("Promoting registered standby profile {} of user {} during startup: {}",
                 base::Quote(dbo.id), base::Quote(subject), promoted.error());
    } else if (*promoted) {
      log_.Infof("Promoted registered standby profile {} of user {} during startup",
                 base::Quote(dbo.id), base::Quote(subject));
    }
    log_.Infof("Loaded profile {} ({}) for user {}", base::Quote(dbo.name), base::Quote(dbo.id),
               base::Quote(subject));
  }
}

void ProfilesManagerMultiUser::Stop() {
  for (const ProfileRuntimePtr& rt : GetAllRuntimes()) {
    log_.Infof("Stopping profile {} ({}) for user {}", base::Quote(rt->DBO().name),
               base::Quote(rt->ID()), base::Quote(rt->Subject()));
    rt->Stop();
  }
}

void ProfilesManagerMultiUser::WaitStopped() {
  // A registration handled now would act on the emptied tables.
  EndWatcher();
  std::vector<ProfileRuntimePtr> runtimes;
  {
    CacheWriteLock lock(cache_.mu);
    cache_.loaded = false;
    for (const auto& [key, rt] : cache_.by_id) runtimes.push_back(rt);
    cache_.context_by_subject.clear();
    cache_.by_id.clear();
    cache_.by_subject_and_name.clear();
    cache_.standby_by_subject.clear();
  }
  for (const ProfileRuntimePtr& rt : runtimes) rt->WaitStopped();
}

base::Result<ProfilesManagerMultiUser::ContextPtr> ProfilesManagerMultiUser::GetContext(
    const base::Context& ctx) {
  const std::string subject = SubjectFromContext(ctx);
  if (subject.empty()) return ErrNotOnBehalfOfAnyUser;
  {
    CacheReadLock lock(cache_.mu);
    auto found = cache_.context_by_subject.find(subject);
    if (found != cache_.context_by_subject.end()) return found->second;
  }
  CV_ASSIGN_OR_RETURN(ContextPtr made, profshared::NewContext(subject, system_cfg_));
  CacheWriteLock lock(cache_.mu);
  auto [it, inserted] = cache_.context_by_subject.emplace(subject, made);
  return it->second;
}

void ProfilesManagerMultiUser::CacheProfileRuntimeLocked(const CacheWriteLock&,
                                                         const ProfileRuntimePtr& rt) {
  const ProfileDBO dbo = rt->DBO();
  cache_.by_id[{rt->Subject(), rt->ID()}] = rt;
  if (dbo.is_standby) {
    cache_.standby_by_subject[rt->Subject()] = rt;
  } else {
    cache_.by_subject_and_name[rt->Subject()][dbo.name] = rt;
  }
}

void ProfilesManagerMultiUser::UncacheProfileRuntimeLocked(const CacheWriteLock&,
                                                           const ProfileRuntimePtr& rt,
                                                           const std::string& name) {
  const ProfileDBO dbo = rt->DBO();
  cache_.by_id.erase({rt->Subject(), rt->ID()});
  if (dbo.is_standby) {
    auto standby = cache_.standby_by_subject.find(rt->Subject());
    if (standby != cache_.standby_by_subject.end() && standby->second->ID() == rt->ID()) {
      cache_.standby_by_subject.erase(standby);
    }
    return;
  }
  auto names = cache_.by_subject_and_name.find(rt->Subject());
  if (names == cache_.by_subject_and_name.end()) return;
  names->second.erase(name.empty() ? dbo.name : name);
  if (names->second.empty()) cache_.by_subject_and_name.erase(names);
}

bool ProfilesManagerMultiUser::HoldsLocked(const CacheWriteLock&,
                                           const ProfileRuntimePtr& rt) const {
  auto found = cache_.by_id.find({rt->Subject(), rt->ID()});
  return found != cache_.by_id.end() && found->second == rt;
}

ProfileRuntimePtr ProfilesManagerMultiUser::GetProfileRuntimeForSubjectAndID(
    const std::string& subject, const std::string& id) {
  CacheReadLock lock(cache_.mu);
  auto found = cache_.by_id.find({subject, id});
  return found != cache_.by_id.end() ? found->second : nullptr;
}

base::Result<ProfileTarget> ProfilesManagerMultiUser::LookupProfile(const base::Context& ctx,
                                                                    const std::string& profile_id) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  ProfileRuntimePtr rt = GetVisibleProfileRuntimeForSubjectAndID(pctx->Subject(), profile_id);
  if (!rt) return profshared::ErrProfileNotFound;
  return ProfileTarget{.runtime = &rt->API(), .context = rt->RuntimeContext(), .keep_alive = rt};
}

base::Result<ProfileTarget> ProfilesManagerMultiUser::LookupDiagnostics(
    const base::Context& ctx, const std::string& profile_id) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  CV_ASSIGN_OR_RETURN(ProfileTarget target, LookupProfile(ctx, profile_id));
  if (!pctx->IsActiveProfileID(profile_id)) return profshared::ErrProfileNotUp;
  return target;
}

ProfileRuntimePtr ProfilesManagerMultiUser::GetVisibleProfileRuntimeForSubjectAndID(
    const std::string& subject, const std::string& id) {
  ProfileRuntimePtr rt = GetProfileRuntimeForSubjectAndID(subject, id);
  if (rt && rt->DBO().is_standby) return nullptr;
  return rt;
}

ProfileRuntimePtr ProfilesManagerMultiUser::GetProfileRuntimeForSubjectAndName(
    const std::string& subject, const std::string& name) {
  CacheReadLock lock(cache_.mu);
  auto names = cache_.by_subject_and_name.find(subject);
  if (names == cache_.by_subject_and_name.end()) return nullptr;
  auto found = names->second.find(name);
  return found != names->second.end() ? found->second : nullptr;
}

ProfileRuntimePtr ProfilesManagerMultiUser::GetStandbyProfileRuntimeForSubject(
    const std::string& subject) {
  CacheReadLock lock(cache_.mu);
  auto found = cache_.standby_by_subject.find(subject);
  return found != cache_.standby_by_subject.end() ? found->second : nullptr;
}

std::vector<ProfileRuntimePtr> ProfilesManagerMultiUser::GetVisibleProfileRuntimesForSubject(
    const std::string& subject) {
  std::vector<ProfileRuntimePtr> runtimes;
  {
    CacheReadLock lock(cache_.mu);
    auto names = cache_.by_subject_and_name.find(subject);
    if (names != cache_.by_subject_and_name.end()) {
      // The table is ordered by name, byte by byte.
      for (const auto& [name, rt] : names->second) runtimes.push_back(rt);
    }
  }
  return runtimes;
}

std::vector<ProfileRuntimePtr> ProfilesManagerMultiUser::GetProfileRuntimesForSubject(
    const std::string& subject) {
  std::vector<ProfileRuntimePtr> runtimes;
  CacheReadLock lock(cache_.mu);
  for (auto it = cache_.by_id.lower_bound({subject, ""});
       it != cache_.by_id.end() && it->first.first == subject; ++it) {
    runtimes.push_back(it->second);
  }
  return runtimes;
}

std::vector<ProfileRuntimePtr> ProfilesManagerMultiUser::GetAllRuntimes() {
  std::vector<ProfileRuntimePtr> runtimes;
  CacheReadLock lock(cache_.mu);
  for (const auto& [key, rt] : cache_.by_id) runtimes.push_back(rt);
  return runtimes;
}

std::vector<ProfileRuntimePtr> ProfilesManagerMultiUser::GetAllRuntimesConnected(
    const base::Context& ctx) {
  std::vector<ProfileRuntimePtr> connected;
  for (const ProfileRuntimePtr& rt : GetAllRuntimes()) {
    base::Result<runshared::ConnectionInfo> info = rt->API().GetConnectionInfo(ctx);
    if (info.ok() && info->is_up) connected.push_back(rt);
  }
  return connected;
}

bool ProfilesManagerMultiUser::Loaded() {
  CacheReadLock lock(cache_.mu);
  return cache_.loaded;
}

bool ProfilesManagerMultiUser::IsVisibleProfile(const std::string& subject,
                                                const std::string& profile_id) {
  return GetVisibleProfileRuntimeForSubjectAndID(subject, profile_id) != nullptr;
}

base::Result<bool> ProfilesManagerMultiUser::ProfileNameExists(const profshared::Context& pctx,
                                                               const std::string& name,
                                                               const std::string& leave_out_id) {
  CV_ASSIGN_OR_RETURN(std::vector<ProfileDBO> records, store_.List(pctx));
  return std::any_of(records.begin(), records.end(), [&](const ProfileDBO& dbo) {
    return !dbo.is_standby && dbo.id != leave_out_id && dbo.name == name;
  });
}

base::Result<ProfileRuntimePtr> ProfilesManagerMultiUser::ActiveRuntimeOf(
    profshared::Context& pctx) {
  const std::string active = pctx.ActiveProfileID();
  if (active.empty()) return ProfileRuntimePtr();
  ProfileRuntimePtr rt = GetVisibleProfileRuntimeForSubjectAndID(pctx.Subject(), active);
  if (!rt) pctx.ClearActiveProfileIDIf(active);
  return rt;
}

base::Result<runshared::RuntimeInfo> ProfilesManagerMultiUser::GetAgentInfo(
    const base::Context& ctx) {
  base::Result<ContextPtr> pctx = GetContext(ctx);
  if (!pctx.ok()) {
    return runshared::RuntimeInfo{
        .status = std::string(runshared::kRuntimeStatusError),
        .tunnel_state = "",
        .error = fmt::format("cannot get profile-management context: {}", pctx.error()),
    };
  }
  CV_ASSIGN_OR_RETURN(ProfileRuntimePtr rt, ActiveRuntimeOf(**pctx));
  if (rt) return rt->API().GetRuntimeInfo(ctx);
  return runshared::RuntimeInfo{
      .status = std::string(runshared::kRuntimeStatusDown), .tunnel_state = "", .error = ""};
}

base::Result<runshared::AgentStats> ProfilesManagerMultiUser::GetAgentStats(
    const base::Context& ctx) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  CV_ASSIGN_OR_RETURN(ProfileRuntimePtr rt, ActiveRuntimeOf(*pctx));
  if (rt) return rt->API().GetRuntimeStats(ctx);
  return runshared::AgentStats{};
}

base::Result<runshared::SupportSubmission> ProfilesManagerMultiUser::SendSupportDiagnostics(
    const base::Context& ctx, const runshared::SupportRequest& request) {
  auto refuse = [](std::string message, base::Error cause = {}) {
    return runshared::SupportError::New(std::string(runshared::kSupportDeliveryUnavailable), true,
                                        std::move(message), std::move(cause));
  };
  base::Result<ContextPtr> pctx = GetContext(ctx);
  if (!pctx.ok()) return refuse("getting caller profile context", pctx.error());
  const std::string active = (*pctx)->ActiveProfileID();
  if (active.empty()) return refuse("no active profile is available for support delivery");
  CV_ASSIGN_OR_RETURN(ProfileRuntimePtr rt, ActiveRuntimeOf(**pctx));
  if (!rt) return refuse("active profile is unavailable for support delivery");
  std::shared_ptr<runshared::SupportService> support;
  if (rt->RuntimeContext()) support = rt->RuntimeContext()->support.Get();
  if (!support) return refuse("support delivery service is unavailable");
  return support->SendSupportDiagnostics(ctx, request);
}

base::Result<std::vector<profshared::ProfileBrief>> ProfilesManagerMultiUser::ListProfiles(
    const base::Context& ctx) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  std::vector<profshared::ProfileBrief> briefs;
  for (const ProfileRuntimePtr& rt : GetVisibleProfileRuntimesForSubject(pctx->Subject())) {
    base::Result<profshared::ProfileBrief> brief = rt->ProfileBrief(ctx, *pctx);
    if (!brief.ok()) {
      log_.Warnf("Extracting profile brief for profile {} of user {}: {}", base::Quote(rt->ID()),
                 base::Quote(pctx->Subject()), brief.error());
      continue;
    }
    briefs.push_back(*std::move(brief));
  }
  return briefs;
}

base::Result<Profile> ProfilesManagerMultiUser::GetProfile(const base::Context& ctx,
                                                           const std::string& profile_id) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  ProfileRuntimePtr rt = GetVisibleProfileRuntimeForSubjectAndID(pctx->Subject(), profile_id);
  if (!rt) return ErrProfileNotFound;
  return rt->Profile(ctx, *pctx);
}

base::Result<Profile> ProfilesManagerMultiUser::GetProfileByName(const base::Context& ctx,
                                                                 const std::string& name) {
  CV_ASSIGN_OR_RETURN(ContextPtr pctx, GetContext(ctx));
  ProfileRuntimePtr rt = GetProfileRuntimeForSubjectAndName(pctx->Subject(), name);
  if (!rt) return ErrProfileNotFound;
  return rt->Profile(ctx, *pctx);
}

void ProfilesManagerMultiUser::PublishProfileEvent(std::string_view type,
                                                   const std::string& subject, Profile profile) {
  tables_.bus().PublishAsync(events::Event{
      .type = std::string(type),
      .subject = subject,
      .timestamp = {},
      .payload = std::make_shared<ProfilePayload>(std::move(profile)),
  });
}

base::Result<Profile> ProfilesManagerMultiUser::BuildAndPublishProfile(
    const base::Context& ctx, const profshared::Context& pctx, const ProfileRuntime& rt) {
  const std::uint64_t ticket = tables_.TakeProfileTicket();
  CV_ASSIGN_OR_RETURN(Profile profile, rt.Profile(ctx, pctx));
  tables_.PublishProfileUpdatedSnapshot(pctx.Subject(), profile, ticket);
  return profile;
}

void ProfilesManagerMultiUser::HandleProfileEvent(const events::Event& event) {
  if (event.type != runshared::kEventRegistrationStateChanged) return;
  const auto* payload =
      dynamic_cast<const runshared::EventRegistrationStatePayload*>(event.payload.get());
  if (payload == nullptr) return;
  HandleRegistrationStateChanged(event.subject, payload->id, payload->is_registered);
}

void ProfilesManagerMultiUser::HandleRegistrationStateChanged(const std::string& subject,
                                                              const std::string& id,
                                                              bool is_registered) {
  if (subject.empty()) return;  // the single-user system profile
  if (!is_registered) {
    if (base::Error err = DeleteUnregisteredProfile(subject, id)) {
      log_.Warnf("Deleting unregistered profile {} of user {}: {}", base::Quote(id),
                 base::Quote(subject), err);
    }
    return;
  }
  if (base::Result<bool> promoted = PromoteStandbyProfile(subject, id); !promoted.ok()) {
    log_.Warnf("Promoting standby profile {} of user {}: {}", base::Quote(id), base::Quote(subject),
               promoted.error());
  }
  AutoActivateProfileIfNoActive(subject, id);
}

}  // namespace cv::profiles
