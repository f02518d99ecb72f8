#include "pkg/profiles/profstore/store.h"

#include <fmt/format.h>

#include <cerrno>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "pkg/filestore/files.h"
#include "pkg/filestore/path_error.h"
#include "pkg/profiles/profshared/profile_id.h"
#include "pkg/utils/random.h"

namespace cv::profstore {
namespace {

using profshared::Context;
using profshared::ProfileDBO;

constexpr std::size_t kProfileIDBytes = 16;

std::string ConfiguredOr(const Context& ctx, const std::string& controller) {
  return base::TrimSpace(controller).empty() ? ctx.SystemCfg().controller : controller;
}

}  // namespace

std::string EncodeProfileFile(const ProfileDBO& dbo) {
  base::Json json = dbo;
  return json.dump(2);
}

Store::Store() : log_(logging::NewLogger("Profiles")) {}

base::Result<std::vector<ProfileDBO>> Store::List(const Context& ctx) const {
  base::Result<std::vector<std::string>> folders =
      filestore::ListUserFolders(ctx.Subject(), ctx.Paths().profiles_dir);
  if (!folders.ok()) {
    if (folders.error().Is(filestore::ErrNotExist)) return std::vector<ProfileDBO>{};
    return folders.error();
  }
  std::vector<ProfileDBO> records;
  for (const std::string& folder : *folders) {
    if (base::Error err = profshared::ValidateProfileID(folder)) {
      log_.Warnf("Ignoring profile folder {} of user {}: {}", base::Quote(folder),
                 base::Quote(ctx.Subject()), err);
      continue;
    }
    base::Result<ProfileDBO> dbo = Get(ctx, folder);
    if (dbo.ok()) records.push_back(*std::move(dbo));
  }
  return records;
}

base::Result<ProfileDBO> Store::Get(const Context& ctx, const std::string& id) const {
  CV_RETURN_IF_ERROR(profshared::ValidateProfileID(id));
  const std::string path = ctx.Paths().RuntimePaths(id).profile_path;
  const base::Error not_exist = filestore::NewPathError("open", path, ENOENT);
  base::Result<std::string> text =
      filestore::ReadSubjectFile(ctx.Subject(), path, kMaxProfileFileBytes);
  if (!text.ok()) return not_exist;
  base::Result<base::Json> json = base::Parse(*text);
  if (!json.ok()) return not_exist;
  ProfileDBO dbo;
  try {
    json->get_to(dbo);
  } catch (const base::Json::exception&) {
    return not_exist;
  }
  if (dbo.id != id) {
    log_.Warnf("Ignoring profile folder {} of user {}: {}", base::Quote(id),
               base::Quote(ctx.Subject()),
               fmt::format("it holds the record of profile {}", base::Quote(dbo.id)));
    return not_exist;
  }
  if (base::TrimSpace(dbo.controller).empty()) dbo.controller = ctx.SystemCfg().controller;
  return dbo;
}

base::Error Store::Write(const Context& ctx, const ProfileDBO& dbo, bool create_folders) const {
  CV_RETURN_IF_ERROR(profshared::ValidateProfileID(dbo.id));
  const filestore::RuntimePaths paths = ctx.Paths().RuntimePaths(dbo.id);
  if (create_folders) {
    for (const std::string* dir : {&paths.profile_dir, &paths.config_dir, &paths.state_dir}) {
      CV_RETURN_IF_ERROR(filestore::EnsureProtectedUserDirExists(ctx.Subject(), *dir));
    }
  }
  ProfileDBO stamped = dbo;
  stamped.updated_at = base::Time::Now().UTC();
  if (stamped.created_at.IsZero()) stamped.created_at = stamped.updated_at;
  return filestore::ReplaceUserFile(ctx.Subject(), paths.profile_path, EncodeProfileFile(stamped));
}

base::Result<ProfileDBO> Store::CreateRecord(const Context& ctx, ProfileDBO dbo) const {
  dbo.id = utils::RandomOpaque(kProfileIDBytes);
  dbo.controller = ConfiguredOr(ctx, dbo.controller);
  CV_RETURN_IF_ERROR(Write(ctx, dbo, /*create_folders=*/true));
  return dbo;
}

base::Result<ProfileDBO> Store::Create(const Context& ctx, const std::string& name,
                                       const std::string& controller) const {
  return CreateRecord(ctx, ProfileDBO{
                               .name = base::TrimSpace(name).empty() ? kDefaultProfileName : name,
                               .controller = controller,
                           });
}

base::Result<ProfileDBO> Store::CreateStandby(const Context& ctx,
                                              const std::string& controller) const {
  return CreateRecord(ctx, ProfileDBO{
                               .name = kDefaultProfileName,
                               .is_standby = true,
                               .controller = controller,
                           });
}

base::Result<ProfileDBO> Store::Update(const Context& ctx, ProfileDBO dbo) const {
  CV_RETURN_IF_ERROR(Write(ctx, dbo, /*create_folders=*/false));
  return Get(ctx, dbo.id);
}

base::Result<std::string> Store::NextAvailableName(const Context& ctx, const std::string& wanted,
                                                   const std::string& leave_out_id) const {
  std::string base_name(base::TrimSpace(wanted));
  if (base_name.empty()) base_name = kDefaultProfileName;
  CV_ASSIGN_OR_RETURN(std::vector<ProfileDBO> records, List(ctx));
  std::set<std::string> taken;
  for (const ProfileDBO& dbo : records) {
    if (!dbo.is_standby && dbo.id != leave_out_id) taken.insert(dbo.name);
  }
  std::string candidate = base_name;
  for (int n = 2; taken.contains(candidate); ++n) {
    candidate = fmt::format("{} ({})", base_name, n);
  }
  return candidate;
}

base::Error Store::Delete(const Context& ctx, const std::string& id) const {
  CV_RETURN_IF_ERROR(profshared::ValidateProfileID(id));
  return filestore::RemoveUserTree(ctx.Subject(), ctx.Paths().RuntimePaths(id).profile_dir);
}

}  // namespace cv::profstore
