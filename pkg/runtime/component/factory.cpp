#include "pkg/runtime/component/factory.h"

#include <fmt/core.h>

#include <optional>
#include <set>
#include <utility>

namespace cv::component {

base::Error FactoryList::RegisterAfter(std::string name, std::vector<std::string> after,
                                       CreateFunc create, std::function<void()> setup_once) {
  if (!create) return {};
  CV_RETURN_IF_ERROR(DetectCycle(name, after));
  const auto id = static_cast<ComponentId>(factories_.size());
  factories_.push_back({id, std::move(name), std::move(create), std::move(setup_once)});
  SortFactories();
  return {};
}

base::Error FactoryList::Register(std::string name, CreateFunc create,
                                  std::function<void()> setup_once) {
  return RegisterAfter(std::move(name), {}, std::move(create), std::move(setup_once));
}

void FactoryList::RunSetupOnce() const {
  for (const Factory& factory : factories_) {
    if (factory.setup_once) factory.setup_once();
  }
}

std::string FactoryList::FactoryName(ComponentId id) const {
  for (const Factory& factory : factories_) {
    if (factory.id == id) return factory.name;
  }
  return fmt::format("component-{}", id);
}

base::Error FactoryList::DetectCycle(const std::string& name,
                                     const std::vector<std::string>& after) {
  std::optional<std::vector<std::string>> previous;
  if (auto it = start_dependencies_.find(name); it != start_dependencies_.end()) {
    previous = it->second;
  }
  start_dependencies_[name] = after;

  std::set<std::string, std::less<>> finished;
  std::set<std::string, std::less<>> on_path;
  std::function<bool(const std::string&)> cycle_from = [&](const std::string& node) {
    if (on_path.contains(node)) return true;
    if (finished.contains(node)) return false;
    finished.insert(node);
    on_path.insert(node);
    if (auto it = start_dependencies_.find(node); it != start_dependencies_.end()) {
      for (const std::string& next : it->second) {
        if (cycle_from(next)) return true;
      }
    }
    on_path.erase(node);
    return false;
  };
  if (!cycle_from(name)) return {};

  // Refused: the table is left as it was before this registration.
  if (previous) {
    start_dependencies_[name] = std::move(*previous);
  } else {
    start_dependencies_.erase(name);
  }
  return base::Errorf("start dependency cycle detected for component {}", name);
}

void FactoryList::SortFactories() {
  std::vector<Factory> sorted;
  std::set<std::string, std::less<>> visited;
  std::function<void(const std::string&)> visit = [&](const std::string& name) {
    if (!visited.insert(name).second) return;
    if (auto it = start_dependencies_.find(name); it != start_dependencies_.end()) {
      for (const std::string& before : it->second) visit(before);
    }
    for (const Factory& factory : factories_) {
      if (factory.name == name) sorted.push_back(factory);
    }
  };
  for (const Factory& factory : factories_) visit(factory.name);
  factories_ = std::move(sorted);
}

FactoryList& RegisteredFactories() {
  static FactoryList list;
  return list;
}

const std::vector<SystemRegistration>& SystemRegistrations() {
  static const std::vector<SystemRegistration> rows = {
      {"Connectivity", {"Security"}},
      {"Debug", {}},
      {"DNS", {"NetworkInventory", "WG", "Connectivity", "NodeCatalog", "Security"}},
      {"Firewall", {"Connectivity"}},
      {"L4GW", {}},
      {"Masq", {"Routing", "Connectivity"}},
      {"Network", {"Connectivity"}},
      {"NetworkInventory", {"Network", "Connectivity"}},
      {"NodeCatalog", {}},
      {"NodeLifecycle", {"Connectivity", "NodeCatalog"}},
      {"OS", {}},
      {"Routing", {"WG", "Connectivity", "NodeCatalog"}},
      {"Security", {"NodeCatalog"}},
      {"Support", {}},
      {"Upgrade", {}},
      {"WebProxy", {"Security"}},
      {"WG", {"Network", "Firewall", "Connectivity"}},
      {"WLAN", {"Connectivity"}},
  };
  return rows;
}

}  // namespace cv::component
