// The registration of the runtime's core components in a factory list, each with the
// predecessors of its row in SystemRegistrations.
#pragma once

#include "base/error.h"
#include "pkg/runtime/component/factory.h"

namespace cv::runtime {

base::Error RegisterNodeCatalog(component::FactoryList& list);
base::Error RegisterSecurity(component::FactoryList& list);
base::Error RegisterConnectivity(component::FactoryList& list);
base::Error RegisterNodeLifecycle(component::FactoryList& list);

// Registers "NodeCatalog", "Security", "Connectivity" and "NodeLifecycle", in this order.
base::Error RegisterCoreComponents(component::FactoryList& list);

}  // namespace cv::runtime
