#include "pkg/runtime/core_components.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/runtime/component/connectivity/component.h"
#include "pkg/runtime/component/nodecatalog/component.h"
#include "pkg/runtime/component/nodelifecycle/component.h"
#include "pkg/runtime/component/security/component.h"

namespace cv::runtime {

namespace {
std::vector<std::string> PredecessorsOf(std::string_view name) {
  for (const component::SystemRegistration& row : component::SystemRegistrations()) {
    if (row.name == name) return row.after;
  }
  return {};
}

using MakeCore = std::function<std::shared_ptr<component::ComponentAsync>(
    const std::shared_ptr<runshared::Context>&)>;

struct CoreRow {
  std::string_view name;
  MakeCore make;
};
}  // namespace

base::Error RegisterCoreComponents(component::FactoryList& list) {
  const CoreRow rows[] = {
      {"NodeCatalog",
       [](const auto& context) { return component::nodecatalog::NewComponent(context); }},
      {"Security", [](const auto& context) { return component::security::NewComponent(context); }},
      {"Connectivity",
       [](const auto& context) {
         return component::connectivity::NewComponentWithManifestReader(context);
       }},
      {"NodeLifecycle",
       [](const auto& context) { return component::nodelifecycle::NewComponent(context); }},
  };
  for (const CoreRow& row : rows) {
    CV_RETURN_IF_ERROR(list.RegisterAfter(
        std::string(row.name), PredecessorsOf(row.name),
        [make = row.make](const std::shared_ptr<runshared::Context>& context)
            -> base::Result<std::shared_ptr<component::ComponentAsync>> { return make(context); }));
  }
  return {};
}

}  // namespace cv::runtime
