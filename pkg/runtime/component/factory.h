// The component factories: registered once while the process starts, each under its
// component's name with the names it must follow, and kept sorted so that every factory comes
// after those. A runtime's Registry creates its components from the list in that order. The
// list is written by one thread at start-up and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/runtime/component/component.h"

namespace cv::runshared {
class Context;
}

namespace cv::component {

// The number of factories registered before a factory; its id for the process's life.
using ComponentId = std::int64_t;

// The component for this runtime, or null when it does not apply to it.
using CreateFunc = std::function<base::Result<std::shared_ptr<ComponentAsync>>(
    const std::shared_ptr<runshared::Context>& context)>;

struct Factory {
  ComponentId id = 0;
  std::string name;
  CreateFunc create_component;
  std::function<void()> setup_once;  // once per process, or empty
};

class FactoryList {
 public:
  // Records a factory after the names in after (unregistered names change nothing). Refuses a
  // cycle with "start dependency cycle detected for component %s", keeping the table as it was.
  // An empty create function is ignored.
  base::Error RegisterAfter(std::string name, std::vector<std::string> after, CreateFunc create,
                            std::function<void()> setup_once = {});
  base::Error Register(std::string name, CreateFunc create, std::function<void()> setup_once = {});
  // Runs the once-per-process hooks in list order.
  void RunSetupOnce() const;

  const std::vector<Factory>& Factories() const { return factories_; }
  const std::map<std::string, std::vector<std::string>, std::less<>>& StartDependencies() const {
    return start_dependencies_;
  }
  // The name of the factory with id, or "component-%d".
  std::string FactoryName(ComponentId id) const;

 private:
  base::Error DetectCycle(const std::string& name, const std::vector<std::string>& after);
  void SortFactories();

  std::vector<Factory> factories_;
  std::map<std::string, std::vector<std::string>, std::less<>> start_dependencies_;
};

// The process's factory list, which the daemon fills at start.
FactoryList& RegisteredFactories();

// One of the system's components in registration order: its name and the names it follows.
struct SystemRegistration {
  std::string_view name;
  std::vector<std::string> after;
};

// The eighteen registrations of the system's components; their positions are the factory ids.
// Registered in this order, a row whose component does not exist yet creates none, so that the
// ids stay.
const std::vector<SystemRegistration>& SystemRegistrations();

}  // namespace cv::component
