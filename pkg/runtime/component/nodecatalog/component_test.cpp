#include "pkg/runtime/component/nodecatalog/component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "pkg/cryptography/cryptography_testing.h"
#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::component::nodecatalog {
namespace {

using cryptography::testing::ReadWholeFile;
using cryptography::testing::WriteWholeFile;
using runshared::NodeCatalogEntry;
using runshared::NodeCatalogIdentity;

class NodeCatalogTest : public testing::ComponentTest {
 protected:
  void SetUp() override {
    ComponentTest::SetUp();
    if (IsSkipped()) return;
    catalog_ = NewComponent(context_);
    notices_ = base::MakeChan<std::string>(4096);
    catalog_->Init({notices_,
                    nullptr,
                    [](std::string_view) { return base::Error(); },
                    [](std::string_view) { return base::Error(); },
                    {}});
  }
  void TearDown() override {
    if (catalog_) catalog_->CleanupAsync();
  }

  std::string File() const {
    return (std::filesystem::path(StateDir()) / "nodecatalog.json").string();
  }
  void Update(const std::string& domain) {
    auto request = std::make_shared<msg::Request>();
    request->tunnel_interface.emplace();
    request->tunnel_interface->domain = domain;
    auto done = std::make_shared<Completion>(1);
    catalog_->UpdateAsync(request, done);
    done->Wait();
  }
  void ResetCatalog() {
    auto done = std::make_shared<Completion>(1);
    catalog_->ResetAsync(done);
    done->Wait();
  }
  void Query() {
    auto done = std::make_shared<Completion>(1);
    catalog_->QueryAsync(done);
    done->Wait();
  }
  std::size_t Writes() {
    std::size_t n = 0;
    while (notices_->TryRecv()) ++n;
    return n;
  }

  std::shared_ptr<Component> catalog_;
  base::ChanPtr<std::string> notices_;
};

TEST(NodeCatalogNormalizeTest, DomainsAddressesAndNames) {
  struct Case {
    std::string in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"  .Example.COM..  ", "example.com"},
                                         {"", "corva"},
                                         {" ... ", "corva"},
                                         {"Corp.Example.", "corp.example"}}) {
    EXPECT_EQ(NormalizeDomain(c.in), c.want) << c.in;
  }
  for (const Case& c : std::vector<Case>{{"10.1.2.3/24", "10.1.2.3"},
                                         {" 100.64.0.7/32 ", "100.64.0.7"},
                                         {"fd00:0::1", "fd00::1"},
                                         {"100.64.0.7", "100.64.0.7"},
                                         {"not an address", ""},
                                         {"", ""}}) {
    EXPECT_EQ(NormalizeAddress(c.in), c.want) << c.in;
  }
  EXPECT_EQ(BuildFQDN("Build-Server.", "Corp.Example."), "build-server.corp.example");
  EXPECT_EQ(BuildFQDN(" .. ", "corva"), "");
  EXPECT_EQ(BuildFQDN("   ", "corva"), "");

  const auto by_id = NormalizeNodeCatalogIdentities({
      {" n1 ", " First ", "10.1.2.3/24", false},
      {"  ", "blank", "10.0.0.1", false},
      {"n1", "Later", "garbage", true},
      {"n2", "Two", "fd00::2", false},
  });
  ASSERT_EQ(by_id.size(), 2u);
  EXPECT_EQ(by_id.at("n1"), (NodeCatalogIdentity{"n1", "Later", "", true}));
  EXPECT_EQ(by_id.at("n2"), (NodeCatalogIdentity{"n2", "Two", "fd00::2", false}));
}

TEST(NodeCatalogStateTest, CloneAndValidate) {
  State s{std::vector<std::string>{"b", "a", "b"}, " .Corp. "};
  EXPECT_EQ(s.Clone(), (State{std::vector<std::string>{"a", "b"}, "corp"}));
  EXPECT_EQ(State{}.Clone().favorite_node_ids, std::nullopt);
  EXPECT_FALSE(s.Validate());
  EXPECT_TRUE((State{std::vector<std::string>{"a", ""}}.Validate()));
  EXPECT_EQ(base::Json(State{}).dump(), R"({"favoriteNodeIds":null,"domain":"corva"})");
}

TEST_F(NodeCatalogTest, SnapshotFollowsInventoryDomainAndFavorites) {
  ASSERT_FALSE(catalog_->SetupAsync());
  EXPECT_EQ(context_->node_catalog.Get().get(), catalog_.get());
  EXPECT_EQ(catalog_->Generation(), 0u);

  auto [id, changes] = catalog_->Subscribe(true);
  EXPECT_TRUE(changes->TryRecv());  // the initial notification

  // The first build counts as a change even when empty.
  catalog_->ReplaceManifestInventory({});
  EXPECT_EQ(catalog_->Generation(), 1u);
  EXPECT_TRUE(changes->TryRecv());

  catalog_->ReplaceManifestInventory(
      {{"n2", "Build-Server.", "100.64.0.2/32", false}, {"n1", "self", "100.64.0.1", true}});
  EXPECT_EQ(catalog_->Snapshot().nodes,
            (std::vector<NodeCatalogEntry>{
                {"n1", "self", "100.64.0.1", true, "self.corva", false},
                {"n2", "Build-Server.", "100.64.0.2", false, "build-server.corva", false}}));
  EXPECT_EQ(catalog_->Generation(), 2u);

  // The same inventory again: no new generation, no notification.
  EXPECT_TRUE(changes->TryRecv());
  catalog_->ReplaceManifestInventory(
      {{"n1", "self", "100.64.0.1", true}, {"n2", "Build-Server.", "100.64.0.2", false}});
  EXPECT_EQ(catalog_->Generation(), 2u);
  EXPECT_FALSE(changes->TryRecv());

  (void)Writes();
  Update("  .Example.COM..  ");
  EXPECT_EQ(Writes(), 1u);
  EXPECT_EQ(ReadWholeFile(File()), R"({"favoriteNodeIds":[],"domain":"example.com"})");
  EXPECT_EQ(catalog_->Snapshot().nodes[1].fqdn, "build-server.example.com");
  EXPECT_EQ(catalog_->Generation(), 3u);
  Update("example.com");  // unchanged
  EXPECT_EQ(Writes(), 0u);

  msg::Report report;
  catalog_->GetReport(report);
  ASSERT_TRUE(report.tunnel_interface);
  EXPECT_EQ(report.tunnel_interface->domain, "example.com");

  // A request without the section changes nothing; an empty domain goes back to the default.
  {
    auto done = std::make_shared<Completion>(1);
    catalog_->UpdateAsync(std::make_shared<msg::Request>(), done);
    done->Wait();
  }
  EXPECT_EQ(Writes(), 0u);
  Update("");
  EXPECT_EQ(ReadWholeFile(File()), R"({"favoriteNodeIds":[],"domain":"corva"})");

  // An empty inventory empties the list.
  catalog_->ReplaceManifestInventory({});
  EXPECT_TRUE(catalog_->Snapshot().nodes.empty());
  EXPECT_EQ(catalog_->Generation(), 5u);

  catalog_->CleanupAsync();
  EXPECT_EQ(context_->node_catalog.Get(), nullptr);
  while (changes->TryRecv()) {
  }
  EXPECT_FALSE(changes->Recv());  // closed
  auto [later_id, later] = catalog_->Subscribe(true);
  EXPECT_FALSE(later->Recv());
  catalog_.reset();
}

TEST_F(NodeCatalogTest, FavoritesAreWrittenOnceAndOutliveTheManifest) {
  ASSERT_FALSE(catalog_->SetupAsync());
  catalog_->ReplaceManifestInventory({{"n1", "one", "", false}, {"n2", "two", "", false}});
  (void)Writes();

  base::Error err = catalog_->SetFavorite("nx", true);
  EXPECT_TRUE(err.Is(runshared::ErrNodeCatalogEntryNotFound));
  EXPECT_EQ(err.Message(), "node catalog entry not found: nx");

  EXPECT_FALSE(catalog_->SetFavorite(" n2 ", true));
  EXPECT_FALSE(catalog_->SetFavorite("n2", true));
  EXPECT_FALSE(catalog_->SetFavorite("n1", false));  // not a favourite: nothing
  Query();                                           // the loop has written by now
  EXPECT_EQ(Writes(), 1u);
  EXPECT_EQ(ReadWholeFile(File()), R"({"favoriteNodeIds":["n2"],"domain":"corva"})");
  EXPECT_TRUE(catalog_->Snapshot().nodes[1].is_favorite);

  // The node leaves the manifest and comes back: still a favourite.
  catalog_->ReplaceManifestInventory({{"n1", "one", "", false}});
  catalog_->ReplaceManifestInventory({{"n1", "one", "", false}, {"n2", "two", "", false}});
  EXPECT_TRUE(catalog_->Snapshot().nodes[1].is_favorite);
  EXPECT_EQ(ReadWholeFile(File()), R"({"favoriteNodeIds":["n2"],"domain":"corva"})");

  // Reset deletes the file and forgets everything.
  ResetCatalog();
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_TRUE(catalog_->Snapshot().nodes.empty());
}

TEST_F(NodeCatalogTest, SetupLoadsFavoritesAndDomain) {
  std::filesystem::create_directories(StateDir());
  WriteWholeFile(File(), R"({"favoriteNodeIds":["n2","n1","n2"],"domain":" .Corp. "})");
  ASSERT_FALSE(catalog_->SetupAsync());
  EXPECT_EQ(catalog_->Generation(), 0u);  // no build before the first inventory
  catalog_->ReplaceManifestInventory({{"n1", "one", "", false}});
  EXPECT_EQ(catalog_->Snapshot().nodes,
            (std::vector<NodeCatalogEntry>{{"n1", "one", "", false, "one.corp", true}}));
}

TEST_F(NodeCatalogTest, ConcurrentFavoritesDuringUpdatesAndResets) {
  ASSERT_FALSE(catalog_->SetupAsync());
  const std::vector<NodeCatalogIdentity> inventory = {
      {"n0", "a", "", false}, {"n1", "b", "", false}, {"n2", "c", "", false},
      {"n3", "d", "", false}, {"n4", "e", "", false}, {"n5", "f", "", false},
      {"n6", "g", "", false}, {"n7", "h", "", false}};
  catalog_->ReplaceManifestInventory(inventory);
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0};
  std::vector<std::thread> togglers;
  for (int t = 0; t < 8; ++t) {
    togglers.emplace_back([&, t] {
      const std::string id = "n" + std::to_string(t);
      for (bool on = true; !stop.load(); on = !on) {
        if (!catalog_->SetFavorite(id, on)) ++posted;
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    Update(round % 2 == 0 ? "one.example" : "two.example");
    if (round % 10 == 9) {
      ResetCatalog();
      catalog_->ReplaceManifestInventory(inventory);
    }
  }
  stop = true;
  for (std::thread& t : togglers) t.join();
  Update("final.example");
  // Each loop turn runs one posted write and one event: this many events drain every write.
  for (int i = 0, n = posted.load(); i <= n; ++i) Query();

  State memory;
  memory.domain = "final.example";
  memory.favorite_node_ids.emplace();
  for (const NodeCatalogEntry& e : catalog_->Snapshot().nodes) {
    if (e.is_favorite) memory.favorite_node_ids->push_back(e.node_id);
  }
  EXPECT_EQ(base::Json::parse(ReadWholeFile(File())), base::Json(memory));
}

}  // namespace
}  // namespace cv::component::nodecatalog
