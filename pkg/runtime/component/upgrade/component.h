// The upgrade component "Upgrade": reports the version of the installed OS image (from
// "version.json" in the runtime's state folder, read at Start) and, when the controller's
// desired software names another "os" version, runs the upgrade program "cv-upgrade.sh" found
// with spawn::LookPath (no arguments, the agent's environment, ended after 60 min). It downloads
// nothing and runs no other file. Everything runs on the component's loop; nothing is saved.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "pkg/runtime/component/component_base.h"
#include "pkg/runtime/component/empty_state.h"
#include "pkg/runtime/component/factory.h"

namespace cv::component::upgrade {

inline constexpr std::string_view kUpgradeProgram = "cv-upgrade.sh";
inline constexpr std::string_view kVersionFile = "version.json";
inline constexpr base::Duration kUpgradeLimit = std::chrono::minutes(60);

// The content of "version.json"; only version is used.
struct ImageInfo {
  std::string version;           // "version"
  std::string build_date;        // "buildDate"
  std::string build_user_email;  // "buildUserEmail"
  std::string build_host;        // "buildHost"
};
void to_json(base::Json& j, const ImageInfo& v);
void from_json(const base::Json& j, ImageInfo& v);

class Component final : public ComponentBase<EmptyState> {
 public:
  // cv::component::Component.
  void GetReport(msg::Report& report) override;
  base::Error Start() override;
  void Update(const msg::Request& request) override;

 private:
  template <class C, class... Args>
  friend std::shared_ptr<C> cv::component::MakeComponent(Args&&... args);

  Component(std::shared_ptr<runshared::Context> context, std::string search_path);

  const std::string search_path_;
  ImageInfo image_info_;  // the loop's alone
};

// search_path: where "cv-upgrade.sh" is looked up (the process's PATH for the daemon).
std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context,
                                        std::string search_path);

// Registers "Upgrade" with no predecessors, over the process's PATH.
base::Error Register(FactoryList& factories);

}  // namespace cv::component::upgrade
