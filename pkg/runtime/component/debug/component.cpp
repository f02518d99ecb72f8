#include "pkg/runtime/component/debug/component.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json_fields.h"
#include "base/result.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/utils/spawn/logged.h"
#include "pkg/utils/spawn/look_path.h"
#include "pkg/utils/spawn/run.h"

namespace cv::component::debug {

template <class V>
void Fields(V& v, base::RecordOf<State> auto& r) {
  v.Field("preventDirectLink", r.prevent_direct_link);
}
CV_DEFINE_JSON(State)

Component::Component(std::shared_ptr<runshared::Context> context, std::string search_path)
    : ComponentBase(std::move(context), "Debug", debug::State{}),
      search_path_(std::move(search_path)) {}

base::Error Component::Start() {
  const debug::State stored = LoadState();
  PreventDirectLink(false, stored.prevent_direct_link);
  return {};
}

void Component::Stop() { PreventDirectLink(State().prevent_direct_link, false); }

void Component::Update(const msg::Request& request) {
  if (!request.debug) return;
  const bool current = State().prevent_direct_link;
  if (request.debug->prevent_direct_link == current) return;
  SetState({.prevent_direct_link = PreventDirectLink(current, request.debug->prevent_direct_link)});
}

void Component::GetReport(msg::Report& report) {
  if (!State().prevent_direct_link) return;
  if (!report.debug) report.debug.emplace();
  report.debug->prevent_direct_link = true;
}

std::uint16_t Component::OverlayPort() const {
  const std::uint16_t port = context().runtime_cfg.port;
  return port != 0 ? port : context().system_cfg.port;
}

bool Component::PreventDirectLink(bool current, bool wanted) {
  base::Result<std::string> nft = spawn::LookPath(kNftProgram, search_path_);
  if (!nft.ok()) {
    log().Warnf("'nft' command not available: {}", nft.error());
    return current;
  }
  const std::string table(kTableName);
  if (!wanted) {
    log().Info("Allowing direct link");
    // A failed removal is logged; the switch counts as off.
    RemoveTable(*nft).IgnoreError();
    return false;
  }
  log().Info("Preventing direct link");
  const std::vector<std::vector<std::string>> steps = {
      {"add", "table", "inet", table},
      {"add", "chain", "inet", table, "input", "{ type filter hook input priority 0 ; }"},
      {"add", "rule", "inet", table, "input", "udp", "dport", std::to_string(OverlayPort()),
       "drop"},
  };
  for (const std::vector<std::string>& step : steps) {
    if (RunNft(*nft, step)) return current;
  }
  return true;
}

base::Error Component::RemoveTable(const std::string& nft) {
  const spawn::ProgramRun run =
      spawn::RunLogged(base::Background(), log(),
                       {.path = nft,
                        .args = {"delete", "table", "inet", std::string(kTableName)},
                        .limit = kNftLimit});
  if (!run.error) return {};
  if (run.output.find("No such file or directory") != std::string::npos) {
    log().Debug("Prevent direct link table does not exist");
    return {};
  }
  log().Errorf("error executing command: {}", run.error);
  return run.error;
}

base::Error Component::RunNft(const std::string& nft, std::vector<std::string> args) {
  const spawn::ProgramRun run = spawn::RunLogged(
      base::Background(), log(), {.path = nft, .args = std::move(args), .limit = kNftLimit});
  if (run.error) log().Errorf("error executing command: {}", run.error);
  return run.error;
}

std::shared_ptr<Component> NewComponent(std::shared_ptr<runshared::Context> context,
                                        std::string search_path) {
  return MakeComponent<Component>(std::move(context), std::move(search_path));
}

base::Error Register(FactoryList& factories) {
  return factories.RegisterAfter(
      "Debug", {},
      [](const std::shared_ptr<runshared::Context>& context)
          -> base::Result<std::shared_ptr<ComponentAsync>> {
        return std::shared_ptr<ComponentAsync>(NewComponent(context, spawn::ProcessSearchPath()));
      });
}

}  // namespace cv::component::debug
