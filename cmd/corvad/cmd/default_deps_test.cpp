// The component factories the daemon registers at start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/corvad/cmd/deps.h"
#include "pkg/profiles/single_user_manager.h"
#include "pkg/runtime/component/factory.h"

namespace cv::corvad {
namespace {

// The daemon's own start hook fills the factory list every profile runtime is made from: the
// eighteen components, each with its id (the position of its registration) and the names it
// follows, sorted so that every one comes after those.
TEST(DefaultDepsTest, SetupRegistersEveryComponentWithItsIdInDependencyOrder) {
  DefaultDeps().setup_once();
  const component::FactoryList& factories = profiles::SystemComponentFactories();

  struct Row {
    component::ComponentId id;
    std::string name;
    std::vector<std::string> after;
  };
  const Row rows[] = {
      {0, "Connectivity", {"Security"}},
      {1, "Debug", {}},
      {2, "DNS", {"NetworkInventory", "WG", "Connectivity", "NodeCatalog", "Security"}},
      {3, "Firewall", {"Connectivity"}},
      {4, "L4GW", {}},
      {5, "Masq", {"Routing", "Connectivity"}},
      {6, "Network", {"Connectivity"}},
      {7, "NetworkInventory", {"Network", "Connectivity"}},
      {8, "NodeCatalog", {}},
      {9, "NodeLifecycle", {"Connectivity", "NodeCatalog"}},
      {10, "OS", {}},
      {11, "Routing", {"WG", "Connectivity", "NodeCatalog"}},
      {12, "Security", {"NodeCatalog"}},
      {13, "Support", {}},
      {14, "Upgrade", {}},
      {15, "WebProxy", {"Security"}},
      {16, "WG", {"Network", "Firewall", "Connectivity"}},
      {17, "WLAN", {"Connectivity"}},
  };
  ASSERT_EQ(factories.Factories().size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(factories.FactoryName(row.id), row.name);
    const auto after = factories.StartDependencies().find(row.name);
    ASSERT_NE(after, factories.StartDependencies().end());
    EXPECT_EQ(after->second, row.after);
  }
  std::vector<std::string> order;
  for (const component::Factory& factory : factories.Factories()) order.push_back(factory.name);
  EXPECT_EQ(order, (std::vector<std::string>{"NodeCatalog", "Security", "Connectivity", "Debug",
                                             "Network", "NetworkInventory", "Firewall", "WG", "DNS",
                                             "L4GW", "Routing", "Masq", "NodeLifecycle", "OS",
                                             "Support", "Upgrade", "WebProxy", "WLAN"}));
  EXPECT_EQ(factories.FactoryName(18), "component-18");
}

}  // namespace
}  // namespace cv::corvad
