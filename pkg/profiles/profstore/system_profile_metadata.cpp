#include "pkg/profiles/profstore/system_profile_metadata.h"

#include <utility>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"
#include "pkg/filestore/files.h"
#include "pkg/filestore/path_error.h"
#include "pkg/filestore/path_util.h"

namespace cv::profstore {
namespace {

struct SystemProfileMetadata {
  std::string name;
};

template <class V>
void Fields(V& v, base::RecordOf<SystemProfileMetadata> auto& r) {
  v.OmitEmpty("name", r.name);
}
CV_DEFINE_JSON(SystemProfileMetadata)

}  // namespace

base::Result<std::string> SystemProfileMetadataStore::Path() const {
  CV_ASSIGN_OR_RETURN(filestore::SystemPaths paths, paths_());
  return filestore::JoinPath({paths.config_dir, kSystemProfileFile});
}

base::Result<std::string> SystemProfileMetadataStore::Name() const {
  CV_ASSIGN_OR_RETURN(std::string path, Path());
  base::Result<std::string> text = filestore::ReadFile(path);
  if (!text.ok()) {
    if (base::Is(text.error(), filestore::ErrNotExist)) return std::string();
    return text.error();
  }
  base::Result<base::Json> json = base::Parse(*text);
  if (!json.ok()) return base::Wrap(json.error(), path);
  CV_ASSIGN_OR_RETURN(SystemProfileMetadata record, base::Decode<SystemProfileMetadata>(*json));
  return std::string(base::TrimSpace(record.name));
}

base::Error SystemProfileMetadataStore::SaveName(const std::string& name) const {
  CV_ASSIGN_OR_RETURN(std::string path, Path());
  const base::Json json = SystemProfileMetadata{std::string(base::TrimSpace(name))};
  return filestore::WriteSystemFile(path, json.dump(2));
}

base::Error SystemProfileMetadataStore::Clear() const {
  CV_ASSIGN_OR_RETURN(std::string path, Path());
  return filestore::DeleteFile(path);
}

SystemProfileMetadataStore NewDefaultSystemProfileMetadataStore(std::string config_dir,
                                                                std::string state_dir) {
  return SystemProfileMetadataStore(
      [config_dir = std::move(config_dir), state_dir = std::move(state_dir)] {
        return filestore::GetSystemPaths(config_dir, state_dir);
      });
}

}  // namespace cv::profstore
