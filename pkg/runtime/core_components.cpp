#include "pkg/runtime/core_components.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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

base::Error RegisterCore(component::FactoryList& list, std::string_view name, MakeCore make) {
  return list.RegisterAfter(
      std::string(name), PredecessorsOf(name),
      [make = std::move(make)](const std::shared_ptr<runshared::Context>& context)
          -> base::Result<std::shared_ptr<component::ComponentAsync>> { return make(context); });
}
}  // namespace

base::Error RegisterNodeCatalog(component::FactoryList& list) {
  return RegisterCore(list, "NodeCatalog", [](const auto& context) {
    return component::nodecatalog::NewComponent(context);
  });
}

base::Error RegisterSecurity(component::FactoryList& list) {
  return RegisterCore(list, "Security", [](const auto& context) {
    return component::security::NewComponent(context);
  });
}

base::Error RegisterConnectivity(component::FactoryList& list) {
  return RegisterCore(list, "Connectivity", [](const auto& context) {
    return component::connectivity::NewComponentWithManifestReader(context);
  });
}

base::Error RegisterNodeLifecycle(component::FactoryList& list) {
  return RegisterCore(list, "NodeLifecycle", [](const auto& context) {
    return component::nodelifecycle::NewComponent(context);
  });
}

base::Error RegisterCoreComponents(component::FactoryList& list) {
  for (auto* registration :
       {RegisterNodeCatalog, RegisterSecurity, RegisterConnectivity, RegisterNodeLifecycle}) {
    CV_RETURN_IF_ERROR(registration(list));
  }
  return {};
}

}  // namespace cv::runtime
