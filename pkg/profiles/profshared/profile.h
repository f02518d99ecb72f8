// The records of a profile (one joined network of a subject, with its own runtime): the stored
// ProfileDBO ("profile.json"), the full view Profile and the short ProfileBrief that the local
// API returns and the profile events carry, and UpdateProfile, the body of a rename. Plain
// values; JSON keys in field order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json_fwd.h"
#include "base/result.h"
#include "base/time.h"
#include "pkg/runtime/api.h"
#include "pkg/runtime/runshared/records/runtime_info.h"
#include "pkg/runtime/runshared/registration_info.h"

namespace cv::profshared {

// {"id", "name", "isStandby" (left out when false), "controller" (left out when empty),
// "createdAt", "updatedAt"}.
struct ProfileDBO {
  std::string id{};    // 16 random bytes, unpadded base64url
  std::string name{};  // unique among the subject's non-standby profiles
  bool is_standby = false;
  std::string controller{};  // empty: the daemon's configured controller
  base::Time created_at{};
  base::Time updated_at{};

  friend bool operator==(const ProfileDBO&, const ProfileDBO&) = default;
};

// The short view for lists and the event stream.
struct ProfileBrief {
  std::string id{};
  std::string name{};
  std::string serial{};
  bool is_registered = false;
  bool is_uplink_up = false;
  bool is_active = false;
  std::optional<base::Time> active_since{};  // active, connection up and its time set
  bool is_up = false;
  bool is_in_use = false;
  runshared::RuntimeStatus status{};
  std::string error{};

  friend bool operator==(const ProfileBrief&, const ProfileBrief&) = default;

  bool IsConnected() const;
};

// The profile with its runtime's live answers. The four nested records are always written.
struct Profile {
  std::string id{};
  std::string name{};
  std::string controller{};  // as stored, no substitution
  std::string subject{};
  runshared::IdentityInfo identity{};
  runshared::RegistrationInfo registration{};
  runshared::ConnectionInfo connection{};
  runshared::UplinkInfo uplink{};
  bool is_in_use = false;  // the subject's used profile
  bool is_active = false;  // its runtime owns the tunnel
  bool is_up = false;      // the status is a connected word
  runshared::RuntimeStatus status{};
  std::string tunnel_state{};
  std::string error{};

  friend bool operator==(const Profile&, const Profile&) = default;

  ProfileBrief Brief() const;
  bool IsConnected() const;
  // "id=%s name=%s serial=%s status=%s active=%t inUse=%t".
  std::string LogString() const;
};

// The body of a rename: {"name"}, left out when absent.
struct UpdateProfile {
  std::optional<std::string> name{};

  friend bool operator==(const UpdateProfile&, const UpdateProfile&) = default;
};

// Whether a profile with this status counts as up: "Up", "Broken", "NoPeers", "Degraded",
// "NoSelection" and "Reactivating".
bool IsConnectedStatus(std::string_view status);

// The views assembled from the runtime's answers, asked in the order identity, registration,
// connection, uplink, runtime information; the first error is returned unchanged. A null
// runtime fails "no runtime API".
base::Result<Profile> NewProfile(const base::Context& ctx, runtime::RuntimeAPI* runtime,
                                 std::string_view subject, std::string_view id,
                                 std::string_view name, std::string_view controller, bool in_use,
                                 bool active);
base::Result<ProfileBrief> NewProfileBrief(const base::Context& ctx, runtime::RuntimeAPI* runtime,
                                           std::string_view id, std::string_view name, bool in_use,
                                           bool active);

void to_json(base::Json& j, const ProfileDBO& v);
void from_json(const base::Json& j, ProfileDBO& v);
void to_json(base::Json& j, const Profile& v);
void from_json(const base::Json& j, Profile& v);
void to_json(base::Json& j, const ProfileBrief& v);
void from_json(const base::Json& j, ProfileBrief& v);
void to_json(base::Json& j, const UpdateProfile& v);
void from_json(const base::Json& j, UpdateProfile& v);

}  // namespace cv::profshared
