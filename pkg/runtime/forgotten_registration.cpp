#include "pkg/runtime/forgotten_registration.h"

#include <filesystem>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/result.h"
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

}  // namespace cv::runtime
