#include "pkg/runtime/forgotten_registration.h"

#include <filesystem>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/result.h"
#include "base/strings.h"
#include "pkg/filestore/files.h"

namespace cv::runtime {
namespace {

struct ForgottenRegistration {
  std::string organization_id;
};

template <class V>
void Fields(V& v, base::RecordOf<ForgottenRegistration> auto& r) {
  v.Field("organizationId", r.organization_id);
}
CV_DEFINE_JSON(ForgottenRegistration)

std::string MarkPath(const filestore::RuntimePaths& paths) {
  return (std::filesystem::path(paths.state_dir) / kForgottenRegistrationFile).string();
}

}  // namespace

base::Error WriteForgottenRegistration(const filestore::RuntimePaths& paths,
                                       const std::string& organization_id) {
  const std::string data = base::Json(ForgottenRegistration{organization_id}).dump(2);
  if (paths.write_file) return paths.write_file(MarkPath(paths), data);
  return filestore::WriteFileAtomically(MarkPath(paths), data);
}

std::string ForgottenOrganization(const filestore::RuntimePaths& paths) {
  base::Result<std::string> text =
      paths.read_file ? paths.read_file(MarkPath(paths)) : filestore::ReadFile(MarkPath(paths));
  if (!text.ok()) return {};
  base::Result<base::Json> json = base::Parse(*text);
  if (!json.ok()) return {};
  base::Result<ForgottenRegistration> mark = base::Decode<ForgottenRegistration>(*json);
  return mark.ok() ? mark->organization_id : std::string();
}

base::Error ClearForgottenRegistration(const filestore::RuntimePaths& paths) {
  if (paths.delete_file) return paths.delete_file(MarkPath(paths));
  return filestore::DeleteFile(MarkPath(paths));
}

bool ForgottenRegistrationMark::TakeUp(const std::string& organization_id) {
  if (organization_.empty()) return true;
  if (organization_ == organization_id) {
    log_.Infof("Registration with organization {} was forgotten on this node; not resuming it",
               base::Quote(organization_));
    return false;
  }
  Clear();
  return true;
}

base::Error ForgottenRegistrationMark::Record(const std::string& organization_id) {
  if (base::Error written = WriteForgottenRegistration(paths_, organization_id)) {
    base::Error err = base::Errorf("recording forgotten registration: {}", written);
    log_.Errorf("Cannot forget the registration: {}", err);
    return err;
  }
  organization_ = organization_id;
  return {};
}

void ForgottenRegistrationMark::Clear() {
  organization_.clear();
  if (base::Error err = ClearForgottenRegistration(paths_)) {
    log_.Warnf("Removing the forgotten registration mark: {}", err);
  }
}

}  // namespace cv::runtime
