#include "tests/api/fake_profiles.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "base/time.h"
#include "pkg/api/errors.h"
#include "pkg/networkinventory/error.h"
#include "pkg/profiles/subject.h"
#include "pkg/runtime/node_events.h"
#include "pkg/runtime/runshared/registration_image.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::apitest {
namespace {

// The error values a fixture names by their API code.
base::Error ErrorOfCode(std::string_view code) {
  static const std::array<std::pair<std::string_view, const base::Error*>, 12> errors = {{
      {"profile_not_found", &api::ErrProfileNotFound},
      {"profile_not_up", &api::ErrProfileNotUp},
      {"no_profile_in_use", &api::ErrNoProfileInUse},
      {"no_active_profile", &api::ErrNoActiveProfile},
      {"not_applicable", &api::ErrNotApplicable},
      {"no_subject", &api::ErrNoSubject},
      {"reset_failed", &api::ErrResetFailed},
      {"firewall_disabled", &runshared::ErrFirewallDisabled},
      {"nat_disabled", &runshared::ErrNATDisabled},
      {"network_not_found", &runshared::ErrNetworkNotFound},
      {"network_already_attached", &runshared::ErrNetworkAlreadyAttached},
      {"conflict", &runshared::ErrConnectivityCommandUnavailable},
  }};
  for (const auto& [known, err] : errors) {
    if (known == code) return *err;
  }
  return base::Errorf("fake failure {}", code);
}

runshared::Nodes GenerateNodes(int count) {
  runshared::Nodes nodes;
  for (int i = 0; i < count; ++i) {
    runshared::Node node;
    node.serial = fmt::format("n{:03}", i);
    node.name = fmt::format("node-{:03}", i);
    node.address = fmt::format("100.64.{}.{}", i / 250, i % 250 + 1);
    node.is_favorite = i % 10 == 0;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

runshared::Node SelfNode(const profshared::Profile& profile) {
  runshared::Node node;
  node.serial = profile.identity.serial.empty() ? "self-" + profile.id : profile.identity.serial;
  node.name = profile.name;
  node.is_self = true;
  return node;
}

// The member key of the fixture; null when absent.
const base::Json& FixtureMember(const base::Json& fixture, std::string_view key) {
  static const base::Json none;
  const auto it = fixture.find(std::string(key));
  return it == fixture.end() ? none : *it;
}

// Texts "now", "now-90s" and "now+1h2m" become times relative to the clock at the call, so the
// ages and expiries a client shows stay fixed.
base::Json ResolveRelativeTimes(const base::Json& value, const base::Time& now) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.rfind("now", 0) != 0) return value;
    if (text == "now") return base::FormatRFC3339Nano(now);
    const std::string_view offset = std::string_view(text).substr(3);
    auto span = base::ParseDuration(offset.substr(offset.empty() || offset[0] != '+' ? 0 : 1));
    return span.ok() ? base::Json(base::FormatRFC3339Nano(now.Add(*span))) : value;
  }
  if (!value.is_structured()) return value;
  base::Json out = value;
  for (auto& item : out.items()) item.value() = ResolveRelativeTimes(item.value(), now);
  return out;
}

// The member as a record; the empty record when absent or not of that shape.
template <class T>
T FixtureRecord(const base::Json& fixture, std::string_view key) {
  base::Result<T> value =
      base::Decode<T>(ResolveRelativeTimes(FixtureMember(fixture, key), base::Time::Now()));
  return value.ok() ? std::move(value).value() : T{};
}

// offset and limit as the managers apply them: a negative offset is 0, a limit of 0 or less
// takes the rest.
template <class T>
std::vector<T> Window(const std::vector<T>& all, std::int64_t offset, std::int64_t limit,
                      networkinventory::PageInfo& page) {
  const auto total = static_cast<std::int64_t>(all.size());
  const std::int64_t start = std::clamp<std::int64_t>(offset, 0, total);
  const std::int64_t end = limit <= 0 ? total : std::min(total, start + limit);
  page = {.offset = offset, .limit = limit, .total = total, .next_offset = {}, .has_more = false};
  if (end < total) {
    page.next_offset = end;
    page.has_more = true;
  }
  return {all.begin() + start, all.begin() + end};
}

// The fixture profile members present in entry, over the profile's current values.
void ApplyProfileMembers(const base::Json& entry, profshared::Profile& profile) {
  profile.name = entry.value("name", profile.name);
  profile.subject = entry.value("subject", profile.subject);
  profile.controller = entry.value("controller", profile.controller);
  profile.identity.serial = entry.value("serial", profile.identity.serial);
  profile.registration.is_registered =
      entry.value("registered", profile.registration.is_registered);
  profile.status = entry.value("status", profile.status);
  profile.is_active = entry.value("isActive", profile.is_active);
  profile.is_in_use = entry.value("isInUse", profile.is_in_use);
  profile.is_up = profshared::IsConnectedStatus(profile.status);
}

}  // namespace

base::Result<usersettings::Config> FakeSettings::LoadConfig(const std::string& subject) const {
  std::lock_guard lock(mu_);
  return usersettings::NormalizeConfig({.launch_preset = by_subject_[subject].launch_preset});
}

base::Error FakeSettings::SaveConfig(const std::string& subject,
                                     const usersettings::Config& config) const {
  std::lock_guard lock(mu_);
  by_subject_[subject].launch_preset = usersettings::NormalizeConfig(config).launch_preset;
  return {};
}

base::Result<usersettings::Settings> FakeSettings::Load(const std::string& subject) const {
  std::lock_guard lock(mu_);
  usersettings::Settings settings = by_subject_[subject];
  settings.launch_preset =
      usersettings::NormalizeConfig({.launch_preset = settings.launch_preset}).launch_preset;
  return settings;
}

base::Error FakeSettings::SetLastActiveProfileID(const std::string& subject,
                                                 const std::string& profile_id) const {
  std::lock_guard lock(mu_);
  by_subject_[subject].last_active_profile_id = profile_id;
  return {};
}

base::Error FakeSettings::ClearLastActiveProfileID(const std::string& subject) const {
  std::lock_guard lock(mu_);
  by_subject_[subject].last_active_profile_id.clear();
  return {};
}

void FakeSettings::Put(const std::string& subject, usersettings::Settings settings) {
  std::lock_guard lock(mu_);
  by_subject_[subject] = std::move(settings);
}

CallLog::CallLog(std::string path) : path_(std::move(path)) {}

void CallLog::Add(std::string_view method, const std::string& subject, base::Json args) {
  base::Json line = base::Json::object();
  line["method"] = method;
  line["subject"] = subject;
  line["args"] = std::move(args);
  std::lock_guard lock(mu_);
  if (!path_.empty()) {
    std::ofstream out(path_, std::ios::app);
    out << line.dump(-1, ' ', false, base::Json::error_handler_t::replace) << "\n";
  }
  calls_.push_back(std::move(line));
}

std::vector<base::Json> CallLog::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

base::Json CallLog::Last() const {
  std::lock_guard lock(mu_);
  return calls_.empty() ? base::Json() : calls_.back();
}

void CallLog::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

FakeProfiles::FakeProfiles(const base::Json& fixture, std::shared_ptr<CallLog> log,
                           std::shared_ptr<FakeSettings> settings)
    : fixture_(fixture), log_(std::move(log)), settings_(std::move(settings)) {
  multi_user_ = fixture.value("multiUser", false);
  nodes_etag_ = fixture.value("nodesEtag", std::string("W/\"nodes-1\""));
  const int node_count = fixture.value("nodes", 0);
  node_feed_ = fixture.value("nodeFeed", false);
  for (const base::Json& entry : FixtureMember(fixture, "profiles")) {
    profshared::Profile profile;
    profile.id = entry.value("id", std::string());
    profile.name = profile.id;
    profile.registration.is_registered = true;
    profile.status = "Down";
    ApplyProfileMembers(entry, profile);
    const std::string link = entry.value("registrationUrl", std::string());
    if (!link.empty()) {
      profile.registration.url = link;
      auto png = runshared::NewRegistrationImage(link, runshared::kQrMimeTypePNG, 256);
      if (png.ok()) profile.registration.image_png = *png;
    }
    nodes_[profile.id] = FixtureMember(fixture, "nodeList").is_array()
                             ? FixtureRecord<runshared::Nodes>(fixture, "nodeList")
                             : GenerateNodes(node_count);
    profiles_.push_back(std::move(profile));
  }
  for (const auto& [subject, value] : FixtureMember(fixture, "settings").items()) {
    base::Result<usersettings::Settings> settings = base::Decode<usersettings::Settings>(value);
    if (settings.ok()) settings_->Put(subject, std::move(settings).value());
  }
  for (const auto& [method, code] : FixtureMember(fixture, "failures").items()) {
    if (code.is_string()) failures_[method] = ErrorOfCode(code.get<std::string>());
  }
  for (const auto& [method, count] : FixtureMember(fixture, "failuresAfter").items()) {
    if (count.is_number_integer()) passes_[method] = count.get<int>();
  }
  attached_ = FixtureRecord<std::vector<runshared::AttachedNetwork>>(fixture, "attached");
  for (const auto& [profile_id, ids] : FixtureMember(fixture, "selections").items()) {
    auto selected = base::Decode<std::vector<std::string>>(ids);
    if (selected.ok()) selections_[profile_id].selected_target_ids = std::move(selected).value();
  }
}

profshared::Profile FakeProfiles::AddProfile(const std::string& id, const std::string& name) {
  std::lock_guard lock(mu_);
  profshared::Profile profile;
  profile.id = id;
  profile.name = name;
  profile.status = "Down";
  nodes_[id] = {};
  profiles_.push_back(profile);
  return profile;
}

void FakeProfiles::Fail(const std::string& method, base::Error err) {
  std::lock_guard lock(mu_);
  failures_[method] = std::move(err);
}

std::vector<profshared::Profile> FakeProfiles::Patch(const base::Json& patch) {
  std::vector<profshared::Profile> patched;
  std::lock_guard lock(mu_);
  for (const base::Json& entry : FixtureMember(patch, "profiles")) {
    const std::string id = entry.value("id", std::string());
    for (profshared::Profile& profile : profiles_) {
      if (profile.id != id) continue;
      ApplyProfileMembers(entry, profile);
      patched.push_back(profile);
    }
  }
  return patched;
}

void FakeProfiles::AddNode(const std::string& profile_id, const std::string& name) {
  std::lock_guard lock(mu_);
  runshared::Nodes& nodes = nodes_[profile_id];
  runshared::Node node = GenerateNodes(static_cast<int>(nodes.size()) + 1).back();
  node.name = name;
  nodes.push_back(node);
  std::lock_guard feeds_lock(feeds_->mu);
  for (const auto& [id, feed] : feeds_->open) {
    if (feed.profile_id != profile_id) continue;
    // A subscriber that lets 16 events pile up loses this one, as on a real runtime's bus.
    [[maybe_unused]] const bool sent =
        feed.events->TrySend({std::string(runtime::kEventNodesAdded),
                              feed.subject,
                              {},
                              std::make_shared<runtime::NodesPayload>(runshared::Nodes{node})});
  }
}

void FakeProfiles::EndNodeFeeds() {
  std::lock_guard lock(feeds_->mu);
  for (const auto& [id, feed] : feeds_->open) feed.events->Close();
  feeds_->open.clear();
}

base::Error FakeProfiles::Enter(const base::Context& ctx, std::string_view method,
                                base::Json args) {
  const std::string subject = profiles::SubjectFromContext(ctx);
  log_->Add(method, subject, std::move(args));
  if (multi_user_ && subject.empty()) return api::ErrNoSubject;
  std::lock_guard lock(mu_);
  const auto it = failures_.find(std::string(method));
  if (it == failures_.end()) return {};
  const auto passes = passes_.find(it->first);
  if (passes != passes_.end() && passes->second > 0) {
    --passes->second;
    return {};
  }
  return it->second;
}

base::Result<profshared::Profile*> FakeProfiles::Find(const base::Context& ctx,
                                                      const std::string& id) {
  const std::string subject = profiles::SubjectFromContext(ctx);
  for (profshared::Profile& profile : profiles_) {
    if (profile.id == id && (!multi_user_ || profile.subject == subject)) return &profile;
  }
  return api::ErrProfileNotFound;
}

base::Result<profshared::Profile*> FakeProfiles::FindActive(const base::Context& ctx,
                                                            const std::string& id) {
  CV_ASSIGN_OR_RETURN(profshared::Profile * profile, Find(ctx, id));
  if (!profile->is_active) return api::ErrProfileNotUp;
  return profile;
}

runshared::ConnectivitySnapshot FakeProfiles::Targets(const std::string& profile_id) {
  runshared::ConnectivitySnapshot snapshot;
  snapshot.selection = selections_[profile_id];
  const auto& selected = snapshot.selection.selected_target_ids;
  for (const base::Json& entry : FixtureMember(fixture_, "targets")) {
    runshared::ConnectivityTarget target;
    target.id = entry.value("id", std::string());
    target.label = entry.value("label", std::string());
    target.can_select = true;
    target.can_query_devices = entry.value("canQueryDevices", false);
    target.dst.name = entry.value("destinationName", std::string());
    target.connectivity_classes = {"selectable"};
    const std::string destination = entry.value("destination", std::string());
    const std::size_t colon = destination.find(':');
    target.dst.type = destination.substr(0, colon);
    target.dst.id = colon == std::string::npos ? std::string() : destination.substr(colon + 1);
    target.is_selected = std::find(selected.begin(), selected.end(), target.id) != selected.end();
    const std::string serial = entry.value("node", std::string());
    auto group = std::find_if(snapshot.target_groups.begin(), snapshot.target_groups.end(),
                              [&](const auto& g) { return g.node.serial == serial; });
    if (group == snapshot.target_groups.end()) {
      group = snapshot.target_groups.emplace(snapshot.target_groups.end());
      group->node.serial = serial;
      for (const runshared::Node& node : nodes_[profile_id]) {
        if (node.serial == serial) group->node.name = node.name;
      }
      group->node.name = entry.value("nodeName", group->node.name);
    }
    group->targets.push_back(std::move(target));
  }
  return snapshot;
}

base::Result<runshared::RuntimeInfo> FakeProfiles::GetAgentInfo(const base::Context& ctx) {
  if (base::Error err = Enter(ctx, "GetAgentInfo", base::Json::object())) {
    if (!err.Is(api::ErrNoSubject)) return err;
    return runshared::RuntimeInfo{
        .status = "Error",
        .tunnel_state = {},
        .error = "cannot get profile-management context: " + err.Message()};
  }
  const std::string subject = profiles::SubjectFromContext(ctx);
  std::lock_guard lock(mu_);
  for (const profshared::Profile& profile : profiles_) {
    if (profile.is_active && (!multi_user_ || profile.subject == subject)) {
      return runshared::RuntimeInfo{
          .status = profile.status, .tunnel_state = profile.tunnel_state, .error = profile.error};
    }
  }
  return runshared::RuntimeInfo{.status = "Down", .tunnel_state = {}, .error = {}};
}

base::Result<runshared::AgentStats> FakeProfiles::GetAgentStats(const base::Context& ctx) {
  CV_RETURN_IF_ERROR(Enter(ctx, "GetAgentStats", base::Json::object()));
  runshared::AgentStats stats;
  stats.total_peers = fixture_.value("nodes", 0);
  stats.throughput.total_bps = fixture_.value("totalBps", std::uint64_t{0});
  return stats;
}

base::Result<profshared::Profile> FakeProfiles::ActivateProfile(const base::Context& ctx,
                                                                const std::string& profile_id) {
  CV_RETURN_IF_ERROR(Enter(ctx, "ActivateProfile", {{"profileId", profile_id}}));
  std::lock_guard lock(mu_);
  CV_ASSIGN_OR_RETURN(profshared::Profile * profile, Find(ctx, profile_id));
  for (profshared::Profile& other : profiles_) {
    other.is_active = false;
    if (other.subject == profile->subject) other.is_in_use = false;
  }
  profile->is_active = true;
  profile->is_in_use = true;
  profile->status = "Up";
  profile->is_up = true;
  CV_RETURN_IF_ERROR(settings_->SetLastActiveProfileID(profile->subject, profile->id));
  return *profile;
}

base::Error FakeProfiles::AttachProfileNetwork(const base::Context& ctx,
                                               const std::string& profile_id,
                                               const std::string& if_spec,
                                               const std::string& network_type,
                                               const std::string& name,
                                               const runshared::AttachedNetworkSource& source) {
  CV_RETURN_IF_ERROR(Enter(ctx, "AttachProfileNetwork",
                           {{"profileId", profile_id},
                            {"ifName", if_spec},
                            {"type", network_type},
                            {"name", name},
                            {"source", source}}));
  std::lock_guard lock(mu_);
  CV_RETURN_IF_ERROR(Find(ctx, profile_id).error());
  for (const runshared::AttachedNetwork& network : attached_) {
    if (network.if_name == if_spec) return runshared::ErrNetworkAlreadyAttached;
  }
  attached_.push_back({.id = "if:" + if_spec,
                       .name = name,
                       .type = network_type,
                       .if_name = if_spec,
                       .net_addresses = {},
                       .source = source});
  return {};
}

base::Error FakeProfiles::ClearUsedProfile(const base::Context& ctx) {
  return Enter(ctx, "ClearUsedProfile", base::Json::object());
}

base::Result<profshared::Profile> FakeProfiles::DeactivateProfile(
    const base::Context& ctx, const std::string& profile_id,
    const profiles::DeactivateProfileOptions& options) {
  CV_RETURN_IF_ERROR(Enter(
      ctx, "DeactivateProfile",
      {{"profileId", profile_id}, {"PreserveResumeCandidate", options.preserve_resume_candidate}}));
  std::lock_guard lock(mu_);
  CV_ASSIGN_OR_RETURN(profshared::Profile * profile, Find(ctx, profile_id));
  profile->is_active = false;
  profile->status = "Down";
  profile->is_up = false;
  if (!options.preserve_resume_candidate) {
    CV_RETURN_IF_ERROR(settings_->ClearLastActiveProfileID(profile->subject));
  }
  return *profile;
}

base::Error FakeProfiles::DeleteProfile(const base::Context& ctx, const std::string& profile_id,
                                        const profiles::DeleteProfileOptions& options) {
  CV_RETURN_IF_ERROR(Enter(ctx, "DeleteProfile",
                           {{"profileId", profile_id}, {"ForceLocal", options.force_local}}));
  std::lock_guard lock(mu_);
  CV_ASSIGN_OR_RETURN(profshared::Profile * profile, Find(ctx, profile_id));
  profiles_.erase(profiles_.begin() + (profile - profiles_.data()));
  return {};
}

base::Error FakeProfiles::DetachProfileNetwork(const base::Context& ctx,
                                               const std::string& profile_id,
                                               const std::string& network_id) {
  CV_RETURN_IF_ERROR(
      Enter(ctx, "DetachProfileNetwork", {{"profileId", profile_id}, {"networkId", network_id}}));
  std::lock_guard lock(mu_);
  CV_RETURN_IF_ERROR(Find(ctx, profile_id).error());
  const auto it = std::find_if(attached_.begin(), attached_.end(),
                               [&](const auto& network) { return network.id == network_id; });
  if (it == attached_.end()) return runshared::ErrNetworkNotFound;
  attached_.erase(it);
  return {};
}

base::Result<profshared::Profile> FakeProfiles::GetActiveProfile(const base::Context& ctx) {
  CV_RETURN_IF_ERROR(Enter(ctx, "GetActiveProfile", base::Json::object()));
  const std::string subject = profiles::SubjectFromContext(ctx);
  std::lock_guard lock(mu_);
  for (const profshared::Profile& profile : profiles_) {
    if (profile.is_active && (!multi_user_ || profile.subject == subject)) return profile;
  }
  return api::ErrNoActiveProfile;
}

base::Result<runshared::Nodes> FakeProfiles::GetProfileAllNodes(const base::Context& ctx,
                                                                const std::string& profile_id) {
  CV_RETURN_IF_ERROR(Enter(ctx, "GetProfileAllNodes", {{"profileId", profile_id}}));
  std::lock_guard lock(mu_);
  CV_RETURN_IF_ERROR(Find(ctx, profile_id).error());
  return nodes_[profile_id];
}

base::Result<std::vector<runshared::AttachedNetwork>> FakeProfiles::GetProfileAttachedNetworks(
    const base::Context& ctx, const std::string& profile_id) {
  CV_RETURN_IF_ERROR(Enter(ctx, "GetProfileAttachedNetworks", {{"profileId", profile_id}}));
  std::lock_guard lock(mu_);
  CV_RETURN_IF_ERROR(Find(ctx, profile_id).error());
  return attached_;
}

base::Result<profshared::Profile> FakeProfiles::GetProfile(const base::Context& ctx,
                                                           const std::string& profile_id) {
  CV_RETURN_IF_ERROR(Enter(ctx, "GetProfile", {{"profileId", profile_id}}));
  std::lock_guard lock(mu_);
  CV_ASSIGN_OR_RETURN(profshared::Profile * profile, Find(ctx, profile_id));
  return *profile;
}

base::Result<profshared::Profile> FakeProfiles::GetProfileByName(const base::Context& ctx,
                                                                 const std::string& name) {
  CV_RETURN_IF_ERROR(Enter(ctx, "GetProfileByName", {{"name", name}}));
  const std::string subject = profiles::SubjectFromContext(ctx);
  std::lock_guard lock(mu_);
  for (const profshared::Profile& profile : profiles_) {
    if (profile.name == name && (!multi_user_ || profile.subject == subject)) return profile;
  }
  return api::ErrProfileNotFound;
}

base::Result<runshared::ConnectivitySnapshot> FakeProfiles::GetProfileConnectivityTargets(
    const base::Context& ctx, const std::string& profile_id) {
  CV_RETURN_IF_ERROR(Enter(ctx, "GetProfileConnectivityTargets", {{"profileId", profile_id}}));
  std::lock_guard lock(mu_);
  CV_RETURN_IF_ERROR(Find(ctx, profile_id).error());
  return Targets(profile_id);
}

base::Result<runshared::DiscoveredNetworkFacts> FakeProfiles::GetProfileDiscoveredNetworks(
    const base::Context& ctx, const std::string& profile_id) {
  CV_RETURN_IF_ERROR(Enter(ctx, "GetProfileDiscoveredNetworks", {{"profileId", profile_id}}));
  std::lock_guard lock(mu_);
  CV_RETURN_IF_ERROR(Find(ctx, profile_id).error());
  return FixtureRecord<runshared::DiscoveredNetworkFacts>(fixture_, "discovered");
}

base::Result<runshared::Node> FakeProfiles::GetProfileNode(const base::Context& ctx,
                                                           const std::string& profile_id,
                                                           const std::string& serial) {
  CV_RETURN_IF_ERROR(Enter(ctx, "GetProfileNode", {{"profileId", profile_id}, {"serial", serial}}));
  std::lock_guard lock(mu_);
  CV_ASSIGN_OR_RETURN(profshared::Profile * profile, Find(ctx, profile_id));
  if (runshared::Node self = SelfNode(*profile); self.serial == serial) return self;
  for (const runshared::Node& node : nodes_[profile_id]) {
    if (node.serial == serial) return node;
  }
  return runshared::ErrNodeLifecycleEntryNotFound;
}

base::Result<runtime::NodesPage> FakeProfiles::GetProfileNodes(const base::Context& ctx,
                                                               const std::string& profile_id,
                                                               const std::string& search,
                                                               bool favorites, std::int64_t offset,
                                                               std::int64_t limit) {
  CV_RETURN_IF_ERROR(Enter(ctx, "GetProfileNodes",
                           {{"profileId", profile_id},
                            {"search", search},
                            {"favorites", favorites},
                            {"offset", offset},
                            {"limit", limit}}));
  std::lock_guard lock(mu_);
  CV_RETURN_IF_ERROR(Find(ctx, profile_id).error());
  runshared::Nodes matching;
  for (const runshared::Node& node : nodes_[profile_id]) {
    if (favorites && !node.is_favorite) continue;
    if (!search.empty() && node.name.find(search) == std::string::npos) continue;
    matching.push_back(node);
  }
  networkinventory::PageInfo info;
  runtime::NodesPage page;
  page.nodes = Window(matching, offset, limit, info);
  page.page = {.offset = info.offset,
               .limit = info.limit,
               .total = info.total,
               .next_offset = info.next_offset,
               .has_more = info.has_more};
  page.etag = nodes_etag_;
  return page;
}

base::Result<runshared::Node> FakeProfiles::GetProfileThisNode(const base::Context& ctx,
                                                               const std::string& profile_id) {
  CV_RETURN_IF_ERROR(Enter(ctx, "GetProfileThisNode", {{"profileId", profile_id}}));
  std::lock_guard lock(mu_);
  CV_ASSIGN_OR_RETURN(profshared::Profile * profile, Find(ctx, profile_id));
  return SelfNode(*profile);
}

base::Result<profshared::Profile> FakeProfiles::GetStandbyProfile(const base::Context& ctx,
                                                                  const std::string& controller) {
  CV_RETURN_IF_ERROR(Enter(ctx, "GetStandbyProfile", {{"controller", controller}}));
  profshared::Profile standby;
  standby.id = "standby";
  standby.name = "standby";
  standby.controller = controller;
  standby.subject = profiles::SubjectFromContext(ctx);
  standby.status = "Down";
  return standby;
}

base::Result<profshared::Profile> FakeProfiles::GetUsedProfile(const base::Context& ctx) {
  CV_RETURN_IF_ERROR(Enter(ctx, "GetUsedProfile", base::Json::object()));
  const std::string subject = profiles::SubjectFromContext(ctx);
  std::lock_guard lock(mu_);
  for (const profshared::Profile& profile : profiles_) {
    if (profile.is_in_use && (!multi_user_ || profile.subject == subject)) return profile;
  }
  return api::ErrNoProfileInUse;
}

base::Result<std::vector<profshared::ProfileBrief>> FakeProfiles::ListProfiles(
    const base::Context& ctx) {
  CV_RETURN_IF_ERROR(Enter(ctx, "ListProfiles", base::Json::object()));
  const std::string subject = profiles::SubjectFromContext(ctx);
  std::lock_guard lock(mu_);
  std::vector<profshared::ProfileBrief> briefs;
  for (const profshared::Profile& profile : profiles_) {
    if (!multi_user_ || profile.subject == subject) briefs.push_back(profile.Brief());
  }
  return briefs;
}

base::Error FakeProfiles::Reset(const base::Context& ctx) {
  return Enter(ctx, "Reset", base::Json::object());
}

base::Result<runshared::ConnectivitySnapshot> FakeProfiles::SetProfileConnectivityTargets(
    const base::Context& ctx, const std::string& profile_id,
    const runshared::ConnectivityTargetUpdate& update) {
  CV_RETURN_IF_ERROR(Enter(
      ctx, "SetProfileConnectivityTargets",
      {{"profileId", profile_id}, {"selectedTargetIds", update.selection.selected_target_ids}}));
  std::lock_guard lock(mu_);
  CV_RETURN_IF_ERROR(Find(ctx, profile_id).error());
  selections_[profile_id] = update.selection;
  return Targets(profile_id);
}

base::Result<runtime::NodeEventSubscription> FakeProfiles::SubscribeProfileEvents(
    const base::Context& ctx, const std::string& profile_id) {
  CV_RETURN_IF_ERROR(Enter(ctx, "SubscribeProfileEvents", {{"profileId", profile_id}}));
  std::lock_guard lock(mu_);
  CV_RETURN_IF_ERROR(Find(ctx, profile_id).error());
  // The whole list first, as a runtime's first event; then the end of the subscription, or
  // with the node feed the nodes added until the feeds end.
  auto queue = base::MakeChan<events::Event>(16);
  const std::string subject = profiles::SubjectFromContext(ctx);
  [[maybe_unused]] const bool queued =
      queue->TrySend({std::string(runtime::kEventNodesUpdated),
                      subject,
                      {},
                      std::make_shared<runtime::NodesPayload>(nodes_[profile_id])});
  if (!node_feed_) {
    queue->Close();
    return runtime::NodeEventSubscription{queue, [] {}};
  }
  std::lock_guard feeds_lock(feeds_->mu);
  const std::uint64_t id = feeds_->next++;
  feeds_->open[id] = {profile_id, subject, queue};
  return runtime::NodeEventSubscription{queue, [feeds = feeds_, id] {
                                          std::lock_guard cancel_lock(feeds->mu);
                                          const auto it = feeds->open.find(id);
                                          if (it == feeds->open.end()) return;
                                          it->second.events->Close();
                                          feeds->open.erase(it);
                                        }};
}

base::Result<profshared::Profile> FakeProfiles::UnregisterProfile(const base::Context& ctx,
                                                                  const std::string& profile_id) {
  CV_RETURN_IF_ERROR(Enter(ctx, "UnregisterProfile", {{"profileId", profile_id}}));
  std::lock_guard lock(mu_);
  CV_ASSIGN_OR_RETURN(profshared::Profile * profile, Find(ctx, profile_id));
  profile->registration.is_registered = false;
  return *profile;
}

base::Result<profshared::Profile> FakeProfiles::UpdateProfile(
    const base::Context& ctx, const std::string& profile_id,
    const profshared::UpdateProfile& update) {
  base::Json args = {{"profileId", profile_id}, {"update", update}};
  CV_RETURN_IF_ERROR(Enter(ctx, "UpdateProfile", std::move(args)));
  std::lock_guard lock(mu_);
  CV_ASSIGN_OR_RETURN(profshared::Profile * profile, Find(ctx, profile_id));
  if (!update.name) return *profile;
  const std::string name(base::TrimSpace(*update.name));
  if (name.empty()) return base::Error::New("profile name must not be empty");
  for (const profshared::Profile& other : profiles_) {
    if (&other != profile && other.subject == profile->subject && other.name == name) {
      return api::ErrProfileNameExists;
    }
  }
  profile->name = name;
  return *profile;
}

base::Result<runshared::Node> FakeProfiles::UpdateProfileNodeFavoriteStatus(
    const base::Context& ctx, const std::string& profile_id, const std::string& serial,
    bool favorite) {
  CV_RETURN_IF_ERROR(
      Enter(ctx, "UpdateProfileNodeFavoriteStatus",
            {{"profileId", profile_id}, {"serial", serial}, {"favorite", favorite}}));
  std::lock_guard lock(mu_);
  CV_ASSIGN_OR_RETURN(profshared::Profile * profile, Find(ctx, profile_id));
  if (runshared::Node self = SelfNode(*profile); self.serial == serial) {
    self.is_favorite = favorite;
    return self;
  }
  for (runshared::Node& node : nodes_[profile_id]) {
    if (node.serial != serial) continue;
    node.is_favorite = favorite;
    return node;
  }
  return runshared::ErrNodeLifecycleEntryNotFound;
}

void FakeProfiles::SetDNS(runshared::DNSSnapshot dns) {
  std::lock_guard lock(mu_);
  dns_ = std::move(dns);
}

std::vector<runshared::SupportRequest> FakeProfiles::SupportRequests() {
  std::lock_guard lock(mu_);
  return support_requests_;
}

template <class T>
base::Result<T> FakeProfiles::View(const base::Context& ctx, std::string_view method,
                                   const std::string& id, std::string_view key, bool disabled,
                                   const base::Error& disabled_error) {
  CV_RETURN_IF_ERROR(Enter(ctx, method, {{"profileId", id}}));
  std::lock_guard lock(mu_);
  CV_RETURN_IF_ERROR(FindActive(ctx, id).error());
  if (disabled) return disabled_error;
  return FixtureRecord<T>(FixtureMember(fixture_, "diagnostics"), key);
}

base::Result<runshared::DNSCacheClearResult> FakeProfiles::ClearProfileDNSCache(
    const base::Context& ctx, const std::string& profile_id, const std::string& selector,
    const std::string& target) {
  CV_RETURN_IF_ERROR(Enter(ctx, "ClearProfileDnsCache",
                           {{"profileId", profile_id}, {"selector", selector}, {"type", target}}));
  std::lock_guard lock(mu_);
  CV_RETURN_IF_ERROR(FindActive(ctx, profile_id).error());
  runshared::DNSCacheClearResult result;
  result.response_cache_cleared = target == "all" || target == "cache" ? 1 : 0;
  result.adaptive_cache_cleared = target == "all" || target == "adaptive-cache" ? 1 : 0;
  return result;
}

base::Result<runshared::ConntrackFlowsSnapshot> FakeProfiles::GetProfileConntrackFlows(
    const base::Context& ctx, const std::string& profile_id) {
  const bool disabled =
      fixture_.value("firewallDisabled", false) && fixture_.value("natDisabled", false);
  return View<runshared::ConntrackFlowsSnapshot>(ctx, "GetProfileConntrackFlows", profile_id,
                                                 "conntrackFlows", disabled,
                                                 runshared::ErrConnectionTrackingDisabled);
}

base::Result<runshared::DNSSnapshot> FakeProfiles::GetProfileDNS(const base::Context& ctx,
                                                                 const std::string& profile_id) {
  CV_ASSIGN_OR_RETURN(runshared::DNSSnapshot dns,
                      View<runshared::DNSSnapshot>(ctx, "GetProfileDns", profile_id, "dns"));
  std::lock_guard lock(mu_);
  return dns_ ? *dns_ : dns;
}

base::Result<runshared::DNSSourceResolverSnapshot> FakeProfiles::GetProfileDNSResolver(
    const base::Context& ctx, const std::string& profile_id, const std::string& selector) {
  CV_RETURN_IF_ERROR(
      Enter(ctx, "GetProfileDnsResolver", {{"profileId", profile_id}, {"selector", selector}}));
  std::lock_guard lock(mu_);
  CV_RETURN_IF_ERROR(FindActive(ctx, profile_id).error());
  const auto dns =
      dns_ ? *dns_
           : FixtureRecord<runshared::DNSSnapshot>(FixtureMember(fixture_, "diagnostics"), "dns");
  for (const runshared::DNSSourceResolverSnapshot& resolver : dns.resolvers.resolvers) {
    if (std::to_string(resolver.id) == selector || resolver.source == selector) return resolver;
  }
  return base::Errorf("{}: \"{}\"", runshared::ErrDNSResolverNotFound, selector);
}

base::Result<runshared::FirewallRulesSnapshot> FakeProfiles::GetProfileFirewallRules(
    const base::Context& ctx, const std::string& profile_id) {
  return View<runshared::FirewallRulesSnapshot>(
      ctx, "GetProfileFirewallRules", profile_id, "firewallRules",
      fixture_.value("firewallDisabled", false), runshared::ErrFirewallDisabled);
}

base::Result<runshared::MasqueradingSnapshot> FakeProfiles::GetProfileMasquerading(
    const base::Context& ctx, const std::string& profile_id) {
  return View<runshared::MasqueradingSnapshot>(ctx, "GetProfileMasquerading", profile_id,
                                               "masquerading");
}

base::Result<runshared::NATRulesSnapshot> FakeProfiles::GetProfileNATRules(
    const base::Context& ctx, const std::string& profile_id) {
  return View<runshared::NATRulesSnapshot>(ctx, "GetProfileNATRules", profile_id, "natRules",
                                           fixture_.value("natDisabled", false),
                                           runshared::ErrNATDisabled);
}

base::Result<runshared::RoutesSnapshot> FakeProfiles::GetProfileRoutes(
    const base::Context& ctx, const std::string& profile_id) {
  return View<runshared::RoutesSnapshot>(ctx, "GetProfileRoutes", profile_id, "routes");
}

base::Result<runshared::SecurityPoliciesSnapshot> FakeProfiles::GetProfileSecurityPolicies(
    const base::Context& ctx, const std::string& profile_id) {
  return View<runshared::SecurityPoliciesSnapshot>(ctx, "GetProfileSecurityPolicies", profile_id,
                                                   "securityPolicies");
}

base::Result<runshared::SecurityRoutesSnapshot> FakeProfiles::GetProfileSecurityRoutes(
    const base::Context& ctx, const std::string& profile_id) {
  return View<runshared::SecurityRoutesSnapshot>(ctx, "GetProfileSecurityRoutes", profile_id,
                                                 "securityRoutes");
}

base::Result<runshared::DNSTraceResult> FakeProfiles::TraceProfileDNS(
    const base::Context& ctx, const std::string& profile_id,
    const runshared::DNSTraceRequest& request) {
  CV_RETURN_IF_ERROR(
      Enter(ctx, "TraceProfileDns", {{"profileId", profile_id}, {"request", request}}));
  std::lock_guard lock(mu_);
  CV_RETURN_IF_ERROR(FindActive(ctx, profile_id).error());
  if (request.name.empty()) {
    return base::Errorf("{}: name is required", runshared::ErrInvalidDNSTraceRequest);
  }
  const base::Json& diagnostics = FixtureMember(fixture_, "diagnostics");
  if (!FixtureMember(diagnostics, "dnsTrace").is_null()) {
    return FixtureRecord<runshared::DNSTraceResult>(diagnostics, "dnsTrace");
  }
  runshared::DNSTraceResult result;
  result.name = request.name;
  result.type = request.type;
  result.complete = true;
  return result;
}

base::Result<networkinventory::LocalPage> FakeProfiles::ListProfileLocalNetworkInventoryDevices(
    const base::Context& ctx, const std::string& profile_id, std::int64_t offset,
    std::int64_t limit) {
  CV_RETURN_IF_ERROR(Enter(ctx, "ListProfileLocalNetworkInventoryDevices",
                           {{"profileId", profile_id}, {"offset", offset}, {"limit", limit}}));
  std::lock_guard lock(mu_);
  CV_RETURN_IF_ERROR(FindActive(ctx, profile_id).error());
  auto page = FixtureRecord<networkinventory::LocalPage>(fixture_, "localInventory");
  page.devices = Window(page.devices, offset, limit, page.page);
  return page;
}

base::Result<networkinventory::Page> FakeProfiles::GetProfileTargetInventoryDevices(
    const base::Context& ctx, const std::string& profile_id, const std::string& serial,
    const connectivity::TargetID& target_id, std::int64_t offset, std::int64_t limit) {
  CV_RETURN_IF_ERROR(Enter(ctx, "GetProfileTargetInventoryDevices",
                           {{"profileId", profile_id},
                            {"serial", serial},
                            {"targetId", target_id},
                            {"offset", offset},
                            {"limit", limit}}));
  std::lock_guard lock(mu_);
  CV_RETURN_IF_ERROR(FindActive(ctx, profile_id).error());
  auto page = FixtureRecord<networkinventory::Page>(fixture_, "targetInventory");
  page.target_id = target_id;
  page.dst_node_id = serial;
  page.devices = Window(page.devices, offset, limit, page.page);
  return page;
}

base::Result<runshared::Node> FakeProfiles::ReplaceProfileNodeConnectivityTargets(
    const base::Context& ctx, const std::string& profile_id, const std::string& serial,
    const runshared::NodeConnectivityTargetUpdate& update) {
  CV_RETURN_IF_ERROR(Enter(ctx, "ReplaceProfileNodeConnectivityTargets",
                           {{"profileId", profile_id},
                            {"serial", serial},
                            {"selectedTargetIds", update.selected_target_ids}}));
  std::lock_guard lock(mu_);
  CV_ASSIGN_OR_RETURN(profshared::Profile * profile, FindActive(ctx, profile_id));
  if (runshared::Node self = SelfNode(*profile); self.serial == serial) return self;
  for (const runshared::Node& node : nodes_[profile_id]) {
    if (node.serial == serial) return node;
  }
  return runshared::ErrNodeLifecycleEntryNotFound;
}

base::Result<runshared::SupportSubmission> FakeProfiles::SendSupportDiagnostics(
    const base::Context& ctx, const runshared::SupportRequest& request) {
  CV_RETURN_IF_ERROR(Enter(ctx, "SendSupportDiagnostics",
                           {{"id", request.id},
                            {"title", request.title},
                            {"customerEmail", request.customer_email},
                            {"text", request.text},
                            {"generatedAt", request.generated_at},
                            {"report", base::BytesToJson(request.report)}}));
  std::lock_guard lock(mu_);
  support_requests_.push_back(request);
  if (const auto it = fixture_.find("supportError"); it != fixture_.end()) {
    return runshared::SupportError::New(it->value("code", std::string()), false,
                                        it->value("message", std::string()));
  }
  return runshared::SupportSubmission{.id = request.id, .sent_at = request.generated_at};
}

profiles::ProfilesFaces FixtureFaces(FakeProfiles& fake, const base::Json& fixture) {
  profiles::ProfilesFaces faces(&fake);
  if (!fixture.value("faces", true)) {
    faces.diagnostics = nullptr;
    faces.inventory = nullptr;
    faces.node_commands = nullptr;
    faces.support = nullptr;
  }
  return faces;
}

}  // namespace cv::apitest
