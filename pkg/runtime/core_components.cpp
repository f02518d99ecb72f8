#include "pkg/runtime/core_components.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/runtime/component/nodecatalog/component.h"
#include "pkg/runtime/component/nodelifecycle/component.h"

namespace cv::runtime {

namespace {
std::vector<std::string> PredecessorsOf(std::string_view name) {
  for (const component::SystemRegistration& row : component::SystemRegistrations()) {
    if (row.name == name) return row.after;
  }
  return {};
}
}  // namespace

base::Error RegisterCoreComponents(component::FactoryList& list) {
  CV_RETURN_IF_ERROR(
      list.RegisterAfter("NodeCatalog", PredecessorsOf("NodeCatalog"),
                         [](const std::shared_ptr<runshared::Context>& context)
                             -> base::Result<std::shared_ptr<component::ComponentAsync>> {
                           return std::shared_ptr<component::ComponentAsync>(
                               component::nodecatalog::NewComponent(context));
                         }));
  return list.RegisterAfter("NodeLifecycle", PredecessorsOf("NodeLifecycle"),
                            [](const std::shared_ptr<runshared::Context>& context)
                                -> base::Result<std::shared_ptr<component::ComponentAsync>> {
                              return std::shared_ptr<component::ComponentAsync>(
                                  component::nodelifecycle::NewComponent(context));
                            });
}

}  // namespace cv::runtime
