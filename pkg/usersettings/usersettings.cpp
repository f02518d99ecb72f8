#include "pkg/usersettings/usersettings.h"

#include <cstddef>
#include <memory>
#include <utility>

#include "base/json_fields.h"
#include "base/strings.h"
#include "pkg/filestore/files.h"
#include "pkg/filestore/path_util.h"
#include "pkg/filestore/state_store.h"

namespace cv::usersettings {
namespace {

constexpr std::string_view kFileName = "user-settings.json";
// A user's settings file is small; a bigger one is not read.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

template <class V>
void Fields(V& v, base::RecordOf<LaunchPresetSettings> auto& r) {
  v.Field("mode", r.mode);
  v.OmitEmpty("profileId", r.profile_id);
}

template <class V>
void Fields(V& v, base::RecordOf<Config> auto& r) {
  v.Field("launchPreset", r.launch_preset);
}

template <class V>
void Fields(V& v, base::RecordOf<State> auto& r) {
  v.OmitEmpty("lastActiveProfileId", r.last_active_profile_id);
}

template <class V>
void Fields(V& v, base::RecordOf<Settings> auto& r) {
  v.Field("launchPreset", r.launch_preset);
  v.OmitEmpty("lastActiveProfileId", r.last_active_profile_id);
}

template <class V>
void Fields(V& v, base::RecordOf<UpdateLaunchPresetSettings> auto& r) {
  v.Optional("mode", r.mode);
  v.Optional("profileId", r.profile_id);
}

template <class V>
void Fields(V& v, base::RecordOf<UpdateSettings> auto& r) {
  v.Optional("launchPreset", r.launch_preset);
  v.Optional("lastActiveProfileId", r.last_active_profile_id);
}

Config DefaultConfig() {
  return Config{.launch_preset = {.mode = std::string(kLaunchPresetDisconnected)}};
}

}  // namespace

CV_DEFINE_JSON(LaunchPresetSettings)
CV_DEFINE_JSON(Config)
CV_DEFINE_JSON(State)
CV_DEFINE_JSON(Settings)
CV_DEFINE_JSON(UpdateLaunchPresetSettings)
CV_DEFINE_JSON(UpdateSettings)

Config NormalizeConfig(Config config) {
  LaunchPresetSettings& preset = config.launch_preset;
  if (preset.mode != kLaunchPresetDisconnected && preset.mode != kLaunchPresetResumeLastActive &&
      preset.mode != kLaunchPresetSpecificProfile) {
    preset.mode = std::string(kLaunchPresetDisconnected);
  }
  preset.profile_id = preset.mode == kLaunchPresetSpecificProfile
                          ? std::string(base::TrimSpace(preset.profile_id))
                          : std::string();
  return config;
}

Store::Store(system::SystemCfg cfg, SubjectPathsFunc subject_paths, SystemPathsFunc system_paths)
    : cfg_(std::move(cfg)),
      subject_paths_(std::move(subject_paths)),
      system_paths_(std::move(system_paths)),
      log_(logging::NewLogger("Profiles")) {}

base::Result<Store::Location> Store::LocationIn(const std::string& subject, bool state) const {
  if (cfg_.multi_user) {
    CV_ASSIGN_OR_RETURN(filestore::SubjectPaths paths, subject_paths_(subject));
    return Location{
        .path = filestore::JoinPath({state ? paths.state_dir : paths.config_dir, kFileName}),
        .read_file =
            [subject](const std::string& path) {
              return filestore::ReadSubjectFile(subject, path, kMaxFileBytes);
            },
        .write_file =
            [subject](const std::string& path, std::string_view data) {
              return filestore::WriteUserFile(subject, path, data);
            }};
  }
  CV_ASSIGN_OR_RETURN(filestore::SystemPaths paths, system_paths_());
  return Location{
      .path = filestore::JoinPath({state ? paths.state_dir : paths.config_dir, kFileName}),
      .read_file = filestore::ReadFile,
      .write_file = filestore::WriteSystemFile};
}

base::Result<Store::Location> Store::ConfigLocation(const std::string& subject) const {
  return LocationIn(subject, /*state=*/false);
}

base::Result<Store::Location> Store::StateLocation(const std::string& subject) const {
  return LocationIn(std::string(base::TrimSpace(subject)), /*state=*/true);
}

base::Result<Config> Store::LoadConfig(const std::string& subject) const {
  CV_ASSIGN_OR_RETURN(Location location, ConfigLocation(subject));
  filestore::StateStore<Config> store(location.path, location.read_file, location.write_file, log_);
  return NormalizeConfig(store.Load().value_or(DefaultConfig()));
}

base::Error Store::SaveConfig(const std::string& subject, const Config& config) const {
  CV_ASSIGN_OR_RETURN(Location location, ConfigLocation(subject));
  filestore::StateStore<Config> store(location.path, location.read_file, location.write_file, log_);
  return store.Save(NormalizeConfig(config));
}

base::Result<State> Store::LoadState(const std::string& subject) const {
  CV_ASSIGN_OR_RETURN(Location location, StateLocation(subject));
  filestore::StateStore<State> store(location.path, location.read_file, location.write_file, log_);
  State state = store.Load().value_or(State{});
  state.last_active_profile_id = std::string(base::TrimSpace(state.last_active_profile_id));
  return state;
}

base::Error Store::SaveState(const std::string& subject, const std::string& profile_id) const {
  CV_ASSIGN_OR_RETURN(Location location, StateLocation(subject));
  filestore::StateStore<State> store(location.path, location.read_file, location.write_file, log_);
  return store.Save(State{.last_active_profile_id = std::string(base::TrimSpace(profile_id))});
}

base::Result<Settings> Store::Load(const std::string& subject) const {
  CV_ASSIGN_OR_RETURN(Config config, LoadConfig(subject));
  CV_ASSIGN_OR_RETURN(State state, LoadState(subject));
  return Settings{.launch_preset = std::move(config.launch_preset),
                  .last_active_profile_id = std::move(state.last_active_profile_id)};
}

base::Error Store::SetLastActiveProfileID(const std::string& subject,
                                          const std::string& profile_id) const {
  CV_RETURN_IF_ERROR(LoadState(subject).error());
  return SaveState(subject, profile_id);
}

base::Error Store::ClearLastActiveProfileID(const std::string& subject) const {
  CV_RETURN_IF_ERROR(LoadState(subject).error());
  return SaveState(subject, "");
}

std::unique_ptr<Store> NewStore(const system::SystemCfg& cfg) {
  return std::make_unique<Store>(cfg, filestore::GetSubjectPaths, [cfg] {
    return filestore::GetSystemPaths(cfg.system_config_dir, cfg.system_state_dir);
  });
}

}  // namespace cv::usersettings
