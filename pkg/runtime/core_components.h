// The registration of the runtime's core components in a factory list, each with the
// predecessors of its row in SystemRegistrations.
#pragma once

#include "base/error.h"
#include "pkg/runtime/component/factory.h"

namespace cv::runtime {

// Registers "NodeCatalog", "Security" and "NodeLifecycle".
base::Error RegisterCoreComponents(component::FactoryList& list);

}  // namespace cv::runtime
