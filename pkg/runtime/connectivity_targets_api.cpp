#include <memory>
#include <vector>

#include "pkg/runtime/connectivity_targets.h"
#include "pkg/runtime/runshared/services/errors.h"
#include "pkg/runtime/runtime.h"

namespace cv::runtime {

base::Result<runshared::ConnectivitySnapshot> Runtime::GetConnectivityTargets(
    const base::Context&) {
  std::shared_ptr<runshared::ConnectivityService> connectivity = context_->connectivity.Get();
  std::shared_ptr<runshared::NodeCatalogService> catalog = context_->node_catalog.Get();
  if (!connectivity || !catalog) return ErrConnectivityServiceUnavailable;
  const connectivity::ResolvedPolicySnapshot policy = connectivity->GetResolvedPolicySnapshot();
  return BuildConnectivitySnapshot(catalog->Snapshot(), policy);
}

base::Result<runshared::ConnectivitySnapshot> Runtime::SetConnectivityTargets(
    const base::Context& ctx, const runshared::ConnectivityTargetUpdate& update) {
  std::shared_ptr<runshared::ConnectivityService> connectivity = context_->connectivity.Get();
  if (!connectivity || !context_->node_catalog.Get()) return ErrConnectivityServiceUnavailable;
  auto commands = std::dynamic_pointer_cast<runshared::ConnectivityTargetCommands>(connectivity);
  if (!commands) {
    return base::Errorf("setting connectivity targets: {}",
                        runshared::ErrConnectivityCommandUnavailable);
  }
  const std::vector<connectivity::TargetID> ids(update.selection.selected_target_ids.begin(),
                                                update.selection.selected_target_ids.end());
  if (base::Error err = commands->SetSelectedTargetIDs(ids)) {
    return base::Errorf("setting connectivity targets: {}", err);
  }
  return GetConnectivityTargets(ctx);
}

}  // namespace cv::runtime
