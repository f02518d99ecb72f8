#include "pkg/profiles/profile_events.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/manual_clock.h"

namespace cv::profiles {
namespace {

using std::chrono::seconds;

class ProfileEventTablesTest : public ::testing::Test {
 protected:
  ProfileEventTablesTest() {
    auto [queue, unsubscribe] = bus_->Subscribe(base::Background(), 64);
    queue_ = queue;
    unsubscribe_ = unsubscribe;
  }
  ~ProfileEventTablesTest() override { unsubscribe_(); }

  // "type subject id/status" of every event published since the last call.
  std::vector<std::string> Published() {
    std::vector<std::string> out;
    while (auto event = queue_->TryRecv()) {
      std::string what;
      if (auto* p = dynamic_cast<const ProfilePayload*>(event->payload.get())) {
        what = p->profile.id + "/" + p->profile.status;
      } else if (auto* a = dynamic_cast<const AgentInfoPayload*>(event->payload.get())) {
        what = a->info.status + "/" + a->info.error;
      }
      out.push_back(event->type + " [" + event->subject + "] " + what);
    }
    return out;
  }

  static profshared::Profile NewTestProfile(std::string id, std::string status) {
    profshared::Profile profile;
    profile.id = std::move(id);
    profile.name = "Blue Org";
    profile.status = std::move(status);
    return profile;
  }
  static runshared::RuntimeInfo NewInfo(std::string status, std::string error = "") {
    runshared::RuntimeInfo info;
    info.status = std::move(status);
    info.error = std::move(error);
    return info;
  }

  std::shared_ptr<events::Bus> bus_ = events::NewBus();
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  ProfileEventTables tables_{bus_, clock_};
  base::ChanPtr<events::Event> queue_;
  events::UnsubscribeFunc unsubscribe_;
};

TEST_F(ProfileEventTablesTest, ProfileUpdatedOnlyWhenTheRecordChanges) {
  tables_.PublishProfileUpdatedSnapshot("", NewTestProfile("system", "Activating"));
  tables_.PublishProfileUpdatedSnapshot("", NewTestProfile("system", "Activating"));
  tables_.PublishProfileUpdatedSnapshot("", NewTestProfile("system", "Up"));
  profshared::Profile nested = NewTestProfile("system", "Up");
  nested.registration.image_text = runshared::RegistrationImage{"text/plain", 1, "#"};
  tables_.PublishProfileUpdatedSnapshot("", nested);  // a change deep inside counts
  tables_.PublishProfileUpdatedSnapshot("", nested);
  // The same record under another subject, and another profile of the subject, are their own.
  tables_.PublishProfileUpdatedSnapshot("1000", nested);
  tables_.PublishProfileUpdatedSnapshot("", NewTestProfile("other", "Up"));
  // The zero byte keeps ("a", "bc") and ("ab", "c") apart.
  tables_.PublishProfileUpdatedSnapshot("a", NewTestProfile("bc", "Up"));
  tables_.PublishProfileUpdatedSnapshot("ab", NewTestProfile("c", "Up"));
  EXPECT_EQ(Published(), (std::vector<std::string>{
                             "profile.updated [] system/Activating",
                             "profile.updated [] system/Up",
                             "profile.updated [] system/Up",
                             "profile.updated [1000] system/Up",
                             "profile.updated [] other/Up",
                             "profile.updated [a] bc/Up",
                             "profile.updated [ab] c/Up",
                         }));
}

// A record built before another (its ticket older) never follows it; built in the order they
// come, both go out.
TEST_F(ProfileEventTablesTest, ARecordBuiltBeforeTheLastPublishedIsDropped) {
  const std::uint64_t first = tables_.TakeProfileTicket();
  const std::uint64_t second = tables_.TakeProfileTicket();
  tables_.PublishProfileUpdatedSnapshot("", NewTestProfile("system", "Up"), second);
  tables_.PublishProfileUpdatedSnapshot("", NewTestProfile("system", "Activating"), first);
  // Another profile keeps its own order; without a ticket a record counts as built now.
  tables_.PublishProfileUpdatedSnapshot("", NewTestProfile("other", "Activating"), first);
  tables_.PublishProfileUpdatedSnapshot("", NewTestProfile("system", "Down"));
  tables_.PublishProfileUpdatedSnapshot("", NewTestProfile("system", "Up"), second);
  EXPECT_EQ(Published(), (std::vector<std::string>{
                             "profile.updated [] system/Up",
                             "profile.updated [] other/Activating",
                             "profile.updated [] system/Down",
                         }));
}

TEST_F(ProfileEventTablesTest, AgentInfoOnlyWhenTheRecordChanges) {
  tables_.PublishAgentInfoUpdatedSnapshot("1000", NewInfo("Up"));
  tables_.PublishAgentInfoUpdatedSnapshot("1000", NewInfo("Up"));
  tables_.PublishAgentInfoUpdatedSnapshot("1001", NewInfo("Up"));
  tables_.PublishAgentInfoUpdatedSnapshot("1000", NewInfo("Up", "peer lost"));
  runshared::RuntimeInfo tunnel = NewInfo("Up", "peer lost");
  tunnel.tunnel_state = "Down";
  tables_.PublishAgentInfoUpdatedSnapshot("1000", tunnel);
  tables_.PublishAgentInfoUpdatedSnapshot("1000", tunnel);
  EXPECT_EQ(Published(), (std::vector<std::string>{
                             "agent.info.updated [1000] Up/",
                             "agent.info.updated [1001] Up/",
                             "agent.info.updated [1000] Up/peer lost",
                             "agent.info.updated [1000] Up/peer lost",
                         }));
}

TEST_F(ProfileEventTablesTest, SuppressionMarks) {
  struct Case {
    const char* name;
    base::Duration wait;  // between mark and consume
    bool want;
  };
  const Case cases[] = {
      {"at once", seconds(0), true},
      {"59 s later", seconds(59), true},
      {"exactly 60 s later", seconds(60), true},
      {"61 s later", seconds(61), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tables_.MarkRegistrationEventSuppressed("1000", "p-1");
    clock_->Advance(c.wait);
    EXPECT_EQ(tables_.ConsumeRegistrationEventSuppressed("1000", "p-1"), c.want);
    // A mark is swallowed once.
    EXPECT_FALSE(tables_.ConsumeRegistrationEventSuppressed("1000", "p-1"));
  }
}

TEST_F(ProfileEventTablesTest, SuppressionMarksAreKeyedAndRenewed) {
  tables_.MarkRegistrationEventSuppressed("1000", "p-1");
  EXPECT_FALSE(tables_.ConsumeRegistrationEventSuppressed("1001", "p-1"));
  EXPECT_FALSE(tables_.ConsumeRegistrationEventSuppressed("1000", "p-2"));
  clock_->Advance(seconds(50));
  tables_.MarkRegistrationEventSuppressed("1000", "p-1");  // renewed: 60 s from now
  clock_->Advance(seconds(50));
  EXPECT_TRUE(tables_.ConsumeRegistrationEventSuppressed("1000", "p-1"));
  EXPECT_TRUE(Published().empty());
}

}  // namespace
}  // namespace cv::profiles
