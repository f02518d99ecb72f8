#include "pkg/runtime/component/nodelifecycle/component.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/runtime/component/testing_util.h"
#include "pkg/runtime/runshared/lifecycle/node_lifecycle_testing.h"

namespace cv::component::nodelifecycle {
namespace {

// Subscriptions that honour the initial flag, can come back closed, and are recorded.
template <class Base, class Event>
class Following : public Base {
 public:
  std::pair<std::int64_t, base::ChanPtr<Event>> Subscribe(bool initial) override {
    std::lock_guard lock(mu_);
    auto queue = base::MakeChan<Event>(1);
    if (close_at_once) {
      queue->Close();
    } else if (initial) {
      queue->TrySend(Event{});
    }
    queues_.push_back(queue);
    held.push_back(next_id_);
    return {next_id_++, queue};
  }
  void Unsubscribe(std::int64_t id) override {
    std::lock_guard lock(mu_);
    std::erase(held, id);
  }
  void Notify() {
    std::lock_guard lock(mu_);
    for (auto& q : queues_) q->TrySend(Event{});
  }
  void CloseAll() {
    std::lock_guard lock(mu_);
    for (auto& q : queues_) q->Close();
  }

  bool close_at_once = false;
  std::vector<std::int64_t> held;  // ids subscribed and not given back

 private:
  std::mutex mu_;
  std::vector<base::ChanPtr<Event>> queues_;
  std::int64_t next_id_ = 0;
};
using Catalog = Following<runshared::testing::FakeNodeCatalog, runshared::NodeCatalogChanged>;
using Connectivity =
    Following<runshared::testing::FakeConnectivity, runshared::ConnectivityChangedEvent>;

class NodeLifecycleComponentTest : public testing::ComponentTest {
 protected:
  std::shared_ptr<Component> Make() {
    auto c = NewComponent(context_);
    c->Init({base::MakeChan<std::string>(16),
             nullptr,
             [](std::string_view) { return base::Error(); },
             [](std::string_view) { return base::Error(); },
             {}});
    return c;
  }

  std::shared_ptr<Catalog> catalog_ = std::make_shared<Catalog>();
  std::shared_ptr<Connectivity> connectivity_ = std::make_shared<Connectivity>();
};

TEST_F(NodeLifecycleComponentTest, SetupFailures) {
  struct Case {
    std::string name;
    bool catalog = true;
    bool connectivity = true;
    bool catalog_closed = false;
    bool connectivity_closed = false;
    std::string want;
  };
  const Case cases[] = {
      {"no catalog", false, true, false, false, "node catalog service is unavailable"},
      {"no connectivity", true, false, false, false, "connectivity service is unavailable"},
      {"catalog closed", true, true, true, false,
       "node catalog subscription closed before initial event"},
      {"connectivity closed", true, true, false, true,
       "connectivity subscription closed before initial event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    catalog_ = std::make_shared<Catalog>();
    connectivity_ = std::make_shared<Connectivity>();
    catalog_->close_at_once = c.catalog_closed;
    connectivity_->close_at_once = c.connectivity_closed;
    context_->node_catalog.Fill(c.catalog ? catalog_ : nullptr);
    context_->connectivity.Fill(c.connectivity ? connectivity_ : nullptr);
    auto component = Make();
    base::Error err = component->SetupAsync();
    EXPECT_EQ(err.Message(), "Setting up failed: " + c.want);
    EXPECT_TRUE(catalog_->held.empty());
    EXPECT_TRUE(connectivity_->held.empty());
    EXPECT_EQ(context_->node_lifecycle.Get(), nullptr);
    component->CleanupAsync();
  }
}

TEST_F(NodeLifecycleComponentTest, FollowsBothSourcesUntilCleanup) {
  catalog_->SetNodes({runshared::testing::Entry("me", "Me", true)});
  context_->node_catalog.Fill(catalog_);
  context_->connectivity.Fill(connectivity_);
  auto component = Make();
  ASSERT_FALSE(component->SetupAsync());
  EXPECT_EQ(context_->node_lifecycle.Get().get(), component.get());
  EXPECT_EQ(catalog_->held.size(), 1u);
  EXPECT_EQ(connectivity_->held.size(), 1u);
  ASSERT_EQ(component->Snapshot().nodes.size(), 1u);

  // A catalog change reaches the list through a refresh on the loop.
  auto [id, changes] = component->Subscribe(false);
  catalog_->SetNodes({runshared::testing::Entry("me", "Renamed", true)});
  catalog_->Notify();
  ASSERT_TRUE(changes->Recv());
  EXPECT_EQ(component->Snapshot().nodes.at(0).name, "Renamed");

  // Closed sources: the list keeps answering from the last refresh; Reset leaves it alone.
  catalog_->CloseAll();
  connectivity_->CloseAll();
  auto done = std::make_shared<Completion>(1);
  component->ResetAsync(done);
  done->Wait();
  EXPECT_EQ(component->Snapshot().nodes.at(0).name, "Renamed");
  EXPECT_TRUE(component->Get("me").second);

  component->CleanupAsync();
  EXPECT_EQ(context_->node_lifecycle.Get(), nullptr);
  EXPECT_TRUE(catalog_->held.empty());
  EXPECT_TRUE(connectivity_->held.empty());
  while (changes->TryRecv()) {
  }
  EXPECT_FALSE(changes->Recv());  // the projection closed its subscribers
}

}  // namespace
}  // namespace cv::component::nodelifecycle
