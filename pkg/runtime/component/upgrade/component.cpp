#include "pkg/runtime/component/upgrade/component.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/json_fields.h"
#include "base/result.h"
#include "pkg/filestore/state_store.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/utils/spawn/logged.h"
#include "pkg/utils/spawn/look_path.h"
#include "pkg/utils/spawn/run.h"

namespace cv::component::upgrade {

template <class V>
void Fields(V& v, base::RecordOf<ImageInfo> auto& r) {
  v.Field("version", r.version);
  v.Field("buildDate", r.build_date);
  v.Field("buildUserEmail", r.build_user_email);
  v.Field("buildHost", r.build_host);
}
CV_DEFINE_JSON(ImageInfo)

Component::Component(std::shared_ptr<runshared::Context> context, std::string search_path)
    : ComponentBase(std::move(context), "Upgrade", EmptyState()),
      search_path_(std::move(search_path)) {}

base::Error Component::Start() {
  const filestore::RuntimePaths& paths = context().paths;
  const filestore::StateStore<ImageInfo> store(
      (std::filesystem::path(paths.state_dir) / kVersionFile).string(), paths.read_file,
      paths.write_file, log());
  image_info_ = store.Load().value_or(ImageInfo{});
  return {};
}

void Component::Update(const msg::Request& request) {
  if (!request.software || !request.software->images) return;
  const msg::Image* os = nullptr;
  for (const msg::Image& image : *request.software->images) {
    if (image.program == msg::kProgramOS) {
      os = &image;
      break;
    }
  }
  if (os == nullptr || os->version == image_info_.version) return;
  log().Info("OS version has changed");
  log().Infof("Current version: {}, New version: {}", image_info_.version, os->version);
  base::Result<std::string> script = spawn::LookPath(kUpgradeProgram, search_path_);
  if (!script.ok()) {
    log().Errorf("Upgrade script '{}' not found: {}", kUpgradeProgram, script.error());
    return;
  }
  const spawn::ProgramRun run =
      spawn::RunLogged(base::Background(), log(), {.path = *script, .limit = kUpgradeLimit});
  if (run.error) log().Errorf("error executing command: {}", run.error);
}

void Component::GetReport(msg::Report& report) {
  if (!report.software) report.software.emplace();
  if (!report.software->images) report.software->images.emplace();
  report.software->images->push_back(
      {.program = std::string(msg::kProgramOS), .image = "", .version = image_info_.version});
}

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context,
                                        std::string search_path) {
  return MakeComponent<Component>(std::move(context), std::move(search_path));
}

base::Error Register(FactoryList& factories) {
  return factories.RegisterAfter(
      "Upgrade", {},
      [](const std::shared_ptr<runshared::Context>& context)
          -> base::Result<std::shared_ptr<ComponentAsync>> {
        return std::shared_ptr<ComponentAsync>(NewComponent(context, spawn::ProcessSearchPath()));
      });
}

}  // namespace cv::component::upgrade
