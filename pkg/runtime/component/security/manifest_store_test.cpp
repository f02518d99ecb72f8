#include "pkg/runtime/component/security/manifest_store.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "logging/logger.h"
#include "pkg/runtime/component/security/entity_name.h"
#include "pkg/security/security_testing.h"

namespace cv::component::security {
namespace {

using runshared::SecurityManifestChangedEvent;

TEST(ManifestStoreTest, CountsOnlyNewObjectsAndKeepsTheNewestEvent) {
  ManifestStore store(logging::NewLogger("Security"));
  auto [early, early_events] = store.Subscribe(true);
  EXPECT_EQ(early_events->TryRecv(), (SecurityManifestChangedEvent{0}));  // none published yet
  EXPECT_EQ(store.Publish(nullptr).generation, 0u);                       // none again: no change
  EXPECT_EQ(early_events->Size(), 0u);

  auto first = std::make_shared<const cv::security::Manifest>();
  auto second = std::make_shared<const cv::security::Manifest>();
  EXPECT_EQ(store.Publish(first).generation, 1u);
  EXPECT_EQ(store.Publish(first).generation, 1u);  // the same object
  EXPECT_EQ(store.Publish(second).generation, 2u);
  // Two publications before a read: one event, the second generation.
  EXPECT_EQ(early_events->TryRecv(), (SecurityManifestChangedEvent{2}));
  EXPECT_EQ(early_events->Size(), 0u);
  EXPECT_EQ(store.Snapshot().manifest, second);

  auto [late, late_events] = store.Subscribe(false);
  EXPECT_EQ(late_events->Size(), 0u);
  store.Unsubscribe(late);
  EXPECT_TRUE(late_events->Closed());
  store.Unsubscribe(late);  // unknown now: ignored

  store.Close();
  store.Close();
  EXPECT_TRUE(early_events->Closed());
  EXPECT_EQ(store.Snapshot().generation, 2u);
  EXPECT_EQ(store.Snapshot().manifest, nullptr);
  EXPECT_EQ(store.Publish(first).generation, 2u);
  EXPECT_EQ(store.Snapshot().manifest, nullptr);
  auto [after, after_events] = store.Subscribe(true);
  EXPECT_TRUE(after_events->Closed());
  EXPECT_EQ(after_events->Size(), 0u);
}

TEST(SecurityEntityNameTest, LooksUpEachKindByItsKey) {
  const std::shared_ptr<cv::security::Manifest> manifest = cv::security::testing::ImportJSON(R"({
    "id": "m",
    "users": [{"email": "alice@example.com"}],
    "groups": [{"id": "g1", "name": "Admins"}],
    "nodes": [{"id": "n1", "name": "Build", "address": "100.64.0.1"}],
    "tags": [{"id": "t1", "name": "Servers"}],
    "networks": [{"id": "net1", "name": "Office", "address": "10.0.0.0/24"}],
    "zones": [{"id": "z1", "name": "Europe"}]})");
  ASSERT_NE(manifest, nullptr);
  struct Case {
    std::string type;
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"net", "net1", "Office"},   {"tag", "t1", "Servers"},
      {"node", "n1", "Build"},     {"zone", "z1", "Europe"},
      {"group", "g1", "Admins"},   {"user", "alice@example.com", "alice@example.com"},
      {"  node\t", "n1", "Build"}, {"Node", "n1", ""},
      {"node", " n1", ""},         {"node", "n9", ""},
      {"policy", "n1", ""},        {"user", "Alice@example.com", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SecurityEntityName(manifest.get(), c.type, c.id), c.want) << c.type << "/" << c.id;
  }
  EXPECT_EQ(SecurityEntityName(nullptr, "node", "n1"), "");
}

}  // namespace
}  // namespace cv::component::security
