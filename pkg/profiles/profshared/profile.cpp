#include "pkg/profiles/profshared/profile.h"

#include <fmt/format.h>

#include <utility>

#include "base/json_fields.h"

namespace cv::profshared {
namespace {

template <class V>
void Fields(V& v, base::RecordOf<ProfileDBO> auto& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.OmitEmpty("isStandby", r.is_standby);
  v.OmitEmpty("controller", r.controller);
  v.Field("createdAt", r.created_at);
  v.Field("updatedAt", r.updated_at);
}

template <class V>
void Fields(V& v, base::RecordOf<Profile> auto& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.OmitEmpty("controller", r.controller);
  v.OmitEmpty("subject", r.subject);
  v.Field("identity", r.identity);
  v.Field("registration", r.registration);
  v.Field("connection", r.connection);
  v.Field("uplink", r.uplink);
  v.Field("isInUse", r.is_in_use);
  v.OmitEmpty("isActive", r.is_active);
  v.Field("isUp", r.is_up);
  v.Field("status", r.status);
  v.OmitEmpty("tunnelState", r.tunnel_state);
  v.OmitEmpty("error", r.error);
}

template <class V>
void Fields(V& v, base::RecordOf<ProfileBrief> auto& r) {
  v.Field("id", r.id);
  v.Field("name", r.name);
  v.Field("serial", r.serial);
  v.Field("isRegistered", r.is_registered);
  v.Field("isUplinkUp", r.is_uplink_up);
  v.OmitEmpty("isActive", r.is_active);
  v.Optional("activeSince", r.active_since);
  v.Field("isUp", r.is_up);
  v.Field("isInUse", r.is_in_use);
  v.Field("status", r.status);
  v.OmitEmpty("error", r.error);
}

template <class V>
void Fields(V& v, base::RecordOf<UpdateProfile> auto& r) {
  v.Optional("name", r.name);
}

std::optional<base::Time> ActiveSince(bool active, const runshared::ConnectionInfo& connection) {
  if (!active || !connection.is_up || connection.updated_at.IsZero()) return std::nullopt;
  return connection.updated_at;
}

// The five answers of the runtime, in the order they are asked.
struct RuntimeAnswers {
  runshared::IdentityInfo identity;
  runshared::RegistrationInfo registration;
  runshared::ConnectionInfo connection;
  runshared::UplinkInfo uplink;
  runshared::RuntimeInfo info;
};

base::Result<RuntimeAnswers> AskRuntime(const base::Context& ctx, runtime::RuntimeAPI* runtime) {
  if (runtime == nullptr) return base::Error::New("no runtime API");
  RuntimeAnswers answers;
  CV_ASSIGN_OR_RETURN(answers.identity, runtime->GetIdentityInfo(ctx));
  CV_ASSIGN_OR_RETURN(answers.registration, runtime->GetRegistrationInfo(ctx));
  CV_ASSIGN_OR_RETURN(answers.connection, runtime->GetConnectionInfo(ctx));
  CV_ASSIGN_OR_RETURN(answers.uplink, runtime->GetUplinkInfo(ctx));
  CV_ASSIGN_OR_RETURN(answers.info, runtime->GetRuntimeInfo(ctx));
  return answers;
}

}  // namespace

CV_DEFINE_JSON(ProfileDBO)
CV_DEFINE_JSON(Profile)
CV_DEFINE_JSON(ProfileBrief)
CV_DEFINE_JSON(UpdateProfile)

bool IsConnectedStatus(std::string_view status) {
  return status == runshared::kRuntimeStatusUp || status == runshared::kRuntimeStatusBroken ||
         status == runshared::kRuntimeStatusNoPeers ||
         status == runshared::kRuntimeStatusDegraded ||
         status == runshared::kRuntimeStatusNoSelection ||
         status == runshared::kRuntimeStatusReactivating;
}

bool Profile::IsConnected() const { return IsConnectedStatus(status); }
bool ProfileBrief::IsConnected() const { return IsConnectedStatus(status); }

ProfileBrief Profile::Brief() const {
  return ProfileBrief{.id = id,
                      .name = name,
                      .serial = identity.serial,
                      .is_registered = registration.is_registered,
                      .is_uplink_up = uplink.is_up,
                      .is_active = is_active,
                      .active_since = ActiveSince(is_active, connection),
                      .is_up = IsConnectedStatus(status),
                      .is_in_use = is_in_use,
                      .status = status,
                      .error = error};
}

std::string Profile::LogString() const {
  return fmt::format("id={} name={} serial={} status={} active={} inUse={}", id, name,
                     identity.serial, status, is_active, is_in_use);
}

base::Result<Profile> NewProfile(const base::Context& ctx, runtime::RuntimeAPI* runtime,
                                 std::string_view subject, std::string_view id,
                                 std::string_view name, std::string_view controller, bool in_use,
                                 bool active) {
  CV_ASSIGN_OR_RETURN(RuntimeAnswers answers, AskRuntime(ctx, runtime));
  const bool is_up = IsConnectedStatus(answers.info.status);
  return Profile{.id = std::string(id),
                 .name = std::string(name),
                 .controller = std::string(controller),
                 .subject = std::string(subject),
                 .identity = std::move(answers.identity),
                 .registration = std::move(answers.registration),
                 .connection = std::move(answers.connection),
                 .uplink = std::move(answers.uplink),
                 .is_in_use = in_use,
                 .is_active = active,
                 .is_up = is_up,
                 .status = std::move(answers.info.status),
                 .tunnel_state = std::move(answers.info.tunnel_state),
                 .error = std::move(answers.info.error)};
}

base::Result<ProfileBrief> NewProfileBrief(const base::Context& ctx, runtime::RuntimeAPI* runtime,
                                           std::string_view id, std::string_view name, bool in_use,
                                           bool active) {
  CV_ASSIGN_OR_RETURN(RuntimeAnswers answers, AskRuntime(ctx, runtime));
  const bool is_up = IsConnectedStatus(answers.info.status);
  return ProfileBrief{.id = std::string(id),
                      .name = std::string(name),
                      .serial = std::move(answers.identity.serial),
                      .is_registered = answers.registration.is_registered,
                      .is_uplink_up = answers.uplink.is_up,
                      .is_active = active,
                      .active_since = ActiveSince(active, answers.connection),
                      .is_up = is_up,
                      .is_in_use = in_use,
                      .status = std::move(answers.info.status),
                      .error = std::move(answers.info.error)};
}

}  // namespace cv::profshared
