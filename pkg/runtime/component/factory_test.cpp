#include "pkg/runtime/component/factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cv::component {
namespace {

CreateFunc NoComponent() {
  return [](const std::shared_ptr<runshared::Context>&)
             -> base::Result<std::shared_ptr<ComponentAsync>> {
    return std::shared_ptr<ComponentAsync>();
  };
}

std::vector<std::string> Names(const FactoryList& list) {
  std::vector<std::string> names;
  for (const Factory& factory : list.Factories()) names.push_back(factory.name);
  return names;
}

std::vector<ComponentId> Ids(const FactoryList& list) {
  std::vector<ComponentId> ids;
  for (const Factory& factory : list.Factories()) ids.push_back(factory.id);
  return ids;
}

TEST(FactoryListTest, SystemRowsGiveTheirOrderAndKeepTheirIds) {
  FactoryList list;
  for (const SystemRegistration& row : SystemRegistrations()) {
    ASSERT_FALSE(list.RegisterAfter(std::string(row.name), row.after, NoComponent()));
  }
  EXPECT_EQ(Names(list), (std::vector<std::string>{
                             "NodeCatalog", "Security", "Connectivity", "Debug", "Network",
                             "NetworkInventory", "Firewall", "WG", "DNS", "L4GW", "Routing", "Masq",
                             "NodeLifecycle", "OS", "Support", "Upgrade", "WebProxy", "WLAN"}));
  EXPECT_EQ(Ids(list), (std::vector<ComponentId>{8, 12, 0, 1, 6, 7, 3, 16, 2, 4, 11, 5, 9, 10, 13,
                                                 14, 15, 17}));
  EXPECT_EQ(list.FactoryName(16), "WG");
  EXPECT_EQ(list.FactoryName(18), "component-18");
}

TEST(FactoryListTest, CycleIsRefusedAndLeavesTheTableAsItWas) {
  FactoryList list;
  ASSERT_FALSE(list.RegisterAfter("B", {"A"}, NoComponent()));
  base::Error err = list.RegisterAfter("A", {"B"}, NoComponent());
  EXPECT_EQ(err.Message(), "start dependency cycle detected for component A");
  EXPECT_EQ(list.StartDependencies(),
            (std::map<std::string, std::vector<std::string>, std::less<>>{{"B", {"A"}}}));
  EXPECT_EQ(Names(list), std::vector<std::string>{"B"});

  // A re-registration that would close a cycle keeps the entry made before.
  ASSERT_FALSE(list.RegisterAfter("C", {"B"}, NoComponent()));
  EXPECT_TRUE(list.RegisterAfter("B", {"C"}, NoComponent()));
  EXPECT_EQ(list.StartDependencies().at("B"), std::vector<std::string>{"A"});
}

TEST(FactoryListTest, OrderFollowsRegisteredNamesOnly) {
  struct Registration {
    std::string name;
    std::vector<std::string> after;
  };
  struct Case {
    std::string name;
    std::vector<Registration> registrations;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"an unregistered name to follow changes nothing", {{"X", {"Ghost"}}, {"Y", {}}}, {"X", "Y"}},
      {"a later name that is followed moves first", {{"X", {"Y"}}, {"Y", {}}}, {"Y", "X"}},
      {"a name registered twice stays together",
       {{"X", {}}, {"Y", {}}, {"X", {}}},
       {"X", "X", "Y"}},
      {"followed names come in their listed order",
       {{"X", {"Z", "Y"}}, {"Z", {}}, {"Y", {}}},
       {"Z", "Y", "X"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FactoryList list;
    for (const Registration& r : c.registrations) {
      ASSERT_FALSE(list.RegisterAfter(r.name, r.after, NoComponent()));
    }
    EXPECT_EQ(Names(list), c.want);
  }
}

TEST(FactoryListTest, SetupHooksRunInListOrderAndEmptyFactoriesAreIgnored) {
  FactoryList list;
  std::vector<std::string> ran;
  ASSERT_FALSE(list.RegisterAfter("X", {"Y"}, NoComponent(), [&] { ran.push_back("X"); }));
  ASSERT_FALSE(list.Register("Y", NoComponent(), [&] { ran.push_back("Y"); }));
  ASSERT_FALSE(list.Register("Z", NoComponent()));
  ASSERT_FALSE(list.Register("Ignored", CreateFunc()));
  list.RunSetupOnce();
  EXPECT_EQ(ran, (std::vector<std::string>{"Y", "X"}));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"Y", "X", "Z"}));
}

}  // namespace
}  // namespace cv::component
