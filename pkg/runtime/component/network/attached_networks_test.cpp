#include <gtest/gtest.h>

#include <latch>
#include <semaphore>
#include <thread>
#include <vector>

#include "pkg/runtime/component/network/network_testing.h"

namespace cv::component::network {
namespace {

using testing::HostSnapshot;
using testing::NetworkComponentTest;

constexpr char kLan0File[] =
    R"({"networks":[{"name":"Office","type":"joined-lan","ifName":"lan0","netAddresses":)"
    R"(["10.0.0.0/8","192.168.1.0/24"],"source":"user","resolved":[{"ifName":"lan0",)"
    R"("netAddress":"10.0.0.0/8"},{"ifName":"lan0","netAddress":"192.168.1.0/24",)"
    R"("gwMac":"02:00:00:00:01:01"}]}]})";

platnet::Snapshot Lan0() {
  return HostSnapshot({{"lan0",
                        {"192.168.1.10/24", "10.0.0.5/8"},
                        {{"192.168.1.1", "02:00:00:00:01:01"}, {"10.0.0.1", ""}}}});
}

TEST_F(NetworkComponentTest, AttachWritesTheResolvedNetworksInOrder) {
  manager_->SetSnapshot(Lan0());
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_FALSE(component_->StartAsync());
  ASSERT_FALSE(component_->AttachNetwork(" lan0 ", "LAN", " Office ", "user"));
  EXPECT_EQ(ReadStateFile(), kLan0File);
  const std::vector<runshared::AttachedNetwork> attached = component_->GetAttachedNetworks();
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(attached[0].id, "DECrTQf");  // Base58 of "lan0|", computed in Python
}

TEST_F(NetworkComponentTest, FailedAttachAndDetachChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_FALSE(component_->StartAsync());
  ASSERT_FALSE(component_->AttachNetwork("eth0", "", "", "user"));
  const std::string file = ReadStateFile();
  struct Case {
    std::string spec, type, error;
  };
  const std::vector<Case> cases = {
      {"eth1", "office", R"(unsupported network type "office")"},
      {"eth1, name=Office", "", R"(network option "name" is not allowed)"},
      {"  ", "", "network must not be empty"},
      {"192.168.1.0/24", "", "network attachment requires an interface name"},
      {"10.0.0.1", "", "network attachment requires an interface name"},
      {"eth/1", "", "network attachment requires a valid interface name"},
      {"eth1,eth2", "", "network attachment requires one interface name"},
      {"eth0", "wan", "network already attached"},
  };
  for (const Case& c : cases) {
    base::Error err = component_->AttachNetwork(c.spec, c.type, "n", "user");
    EXPECT_EQ(err.Message(), c.error) << c.spec;
    EXPECT_EQ(component_->GetAttachedNetworks().size(), 1u) << c.spec;
    EXPECT_EQ(ReadStateFile(), file) << c.spec;
  }
  EXPECT_EQ(component_->DetachNetwork("nope").Message(), "network not found");
  EXPECT_EQ(component_->GetAttachedNetworks().size(), 1u);
  EXPECT_EQ(ReadStateFile(), file);
}

// An update built before a later attach must not be stored after it.
TEST_F(NetworkComponentTest, AnUpdateHeldBeforeItsStoreLosesNoLaterAttach) {
  std::binary_semaphore held(0), release(0);
  std::atomic<bool> hold_next = false;
  Dependencies deps;
  deps.before_state_store = [&] {
    if (hold_next.exchange(false)) {
      held.release();
      release.acquire();
    }
  };
  ASSERT_NO_FATAL_FAILURE(Make(std::move(deps)));
  ASSERT_FALSE(component_->StartAsync());
  auto [id, events] = component_->Subscribe(false);

  hold_next = true;
  std::thread first([&] { EXPECT_FALSE(component_->AttachNetwork("eth0", "", "", "user")); });
  held.acquire();
  ASSERT_TRUE(events->Recv().has_value());
  std::thread second([&] { EXPECT_FALSE(component_->AttachNetwork("eth1", "", "", "user")); });
  ASSERT_TRUE(events->Recv().has_value());  // eth1 is attached in memory
  release.release();
  first.join();
  second.join();
  EXPECT_EQ(
      ReadStateFile(),
      R"({"networks":[{"ifName":"eth0","source":"user"},{"ifName":"eth1","source":"user"}]})");
}

TEST_F(NetworkComponentTest, ConcurrentAttachAndDetachLeaveTheFileEqualToTheList) {
  manager_->SetSnapshot(Lan0());
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_FALSE(component_->StartAsync());
  std::vector<std::jthread> threads;
  std::latch go(9);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int round = 0; round < 3; ++round) {
        for (int i = t; i < 20; i += 8) {
          const std::string name = "eth" + std::to_string(i);
          (void)component_->AttachNetwork(name, "", "", "user").IgnoreError();
          if ((i + round) % 2 == 0) {
            const std::string id = BuildAttachedNetworkId(
                utils::MustNewBaseXEncoding(
                    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"),
                name);
            // Racing detaches may find nothing; the final file is what counts.
            component_->DetachNetwork(id).IgnoreError();
          }
        }
      }
    });
  }
  go.arrive_and_wait();
  for (int i = 0; i < 4; ++i) {
    platnet::Snapshot snapshot = Lan0();
    snapshot.interfaces[0].addresses.push_back(
        base::MustParsePrefix("172.16." + std::to_string(i) + ".1/24"));
    manager_->Publish(snapshot);
  }
  threads.clear();
  const std::vector<runshared::AttachedNetwork> attached = component_->GetAttachedNetworks();

  component_->StopAsync();
  component_->CleanupAsync();
  component_.reset();
  ASSERT_NO_FATAL_FAILURE(Make());
  ASSERT_FALSE(component_->StartAsync());
  EXPECT_EQ(component_->GetAttachedNetworks(), attached);
}

TEST_F(NetworkComponentTest, StartCleansAndReattachesTheStoredNetworks) {
  struct Case {
    std::string name, file, after;
    std::size_t attached;
    int notices;
  };
  const std::vector<Case> cases = {
      {"legacy dropped", R"({"networks":[{"netAddresses":["10.1.0.0/16"],"source":"user"}]})",
       "null", 0, 1},
      {"legacy without addresses stays", R"({"networks":[{"source":"user"}]})", "null", 0, 1},
      {"startup entry not attached", R"({"networks":[{"ifName":"eth9","source":"startup"}]})",
       "null", 0, 1},
      {"three user networks",
       R"({"networks":[{"ifName":"a0","source":"user"},{"ifName":"b0","source":"user"},)"
       R"({"ifName":"c0","source":"user"}]})",
       R"([{"ifName":"a0","source":"user"},{"ifName":"b0","source":"user"},)"
       R"({"ifName":"c0","source":"user"}])",
       3, 3},
      {"empty list stored as null", R"({"networks":[]})", "null", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteStateFile(c.file);
    ASSERT_NO_FATAL_FAILURE(Make());
    TakeNotices();
    ASSERT_FALSE(component_->StartAsync());
    EXPECT_EQ(component_->GetAttachedNetworks().size(), c.attached);
    EXPECT_EQ(ReadStateFile(), R"({"networks":)" + c.after + "}");
    EXPECT_GE(TakeNotices(), c.notices);
    component_->StopAsync();
    EXPECT_FALSE(component_->StartAsync());  // a second start re-attaches nothing
    EXPECT_EQ(component_->GetAttachedNetworks().size(), c.attached);
    TearDown();
  }
  EXPECT_TRUE(lines_
                  .Matching("Removing legacy CIDR-only attached network from persisted "
                            "state: 10.1.0.0/16")
                  .size() == 1);
}

}  // namespace
}  // namespace cv::component::network
