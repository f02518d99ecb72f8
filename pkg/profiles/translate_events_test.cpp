#include "pkg/profiles/translate_events.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/profiles/profiles_testing.h"
#include "pkg/profiles/subject.h"
#include "pkg/runtime/runshared/records/runtime_events.h"

namespace cv::profiles {
namespace {

using std::chrono::seconds;

events::Event RuntimeEvent(std::string_view type, std::string subject,
                           std::shared_ptr<const events::Payload> payload) {
  events::Event event;
  event.type = std::string(type);
  event.subject = std::move(subject);
  event.payload = std::move(payload);
  return event;
}

std::shared_ptr<const events::Payload> Registration(std::string id) {
  return std::make_shared<runshared::EventRegistrationStatePayload>(std::move(id), true);
}
std::shared_ptr<const events::Payload> Status(std::string id) {
  return std::make_shared<runshared::EventRuntimeStatusPayload>(std::move(id), "Down", "Up");
}

TEST(SubjectTest, OnlyThePrivateKeyCarriesTheSubject) {
  EXPECT_EQ(SubjectFromContext(base::Background()), "");
  static const std::string other_key = "cv.subject";
  EXPECT_EQ(
      SubjectFromContext(base::WithValue(base::Background(), &other_key, std::string("1000"))), "");
  base::Context ctx = WithSubject(base::Background(), "1000");
  EXPECT_EQ(SubjectFromContext(ctx), "1000");
  auto [child, cancel] = base::WithCancel(ctx);
  EXPECT_EQ(SubjectFromContext(child), "1000");
  cancel();
}

// Events handed to the translator one by one, in order, and the "profile.updated" that follow.
TEST(TranslateEventTest, DispatchVisibilityRepeatsAndMarks) {
  struct Step {
    const char* what;
    int advance_seconds;  // before the event
    bool mark;            // a promotion marks the profile first
    events::Event event;
    std::vector<std::string> want;  // profile names published
  };
  const auto reg = runshared::kEventRegistrationStateChanged;
  const auto status = runshared::kEventRuntimeStatusChanged;
  const std::vector<Step> steps = {
      {"status change of system", 0, false, RuntimeEvent(status, "", Status("system")), {"System"}},
      {"the same record again", 0, false, RuntimeEvent(status, "", Status("system")), {}},
      {"a foreign payload", 0, false, RuntimeEvent(status, "", Registration("system")), {}},
      {"no payload", 0, false, RuntimeEvent(reg, "", nullptr), {}},
      {"another subject is not visible",
       0,
       false,
       RuntimeEvent(status, "1000", Status("system")),
       {}},
      {"another profile is not found", 0, false, RuntimeEvent(reg, "", Registration("other")), {}},
      {"marked 59 s ago: swallowed", 59, true, RuntimeEvent(reg, "", Registration("system")), {}},
      {"the mark was consumed",
       0,
       false,
       RuntimeEvent(reg, "", Registration("system")),
       {"Blue Org"}},
      {"marked 61 s ago: published",
       61,
       true,
       RuntimeEvent(reg, "", Registration("system")),
       {"Lab"}},
  };
  testing::SingleUserFixture f;
  auto& m = f.Manager();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.mark) f.tables.MarkRegistrationEventSuppressed(s.event.subject, "system");
    f.clock->Advance(seconds(s.advance_seconds));
    TranslateEvent({m, m, m}, f.tables, s.event);
    EXPECT_EQ(f.ProfileUpdates(), s.want);
    // Each later step shows a changed profile unless it expects nothing.
    if (std::string(s.what) == "another profile is not found") {
      f.runtime->registration.is_registered = true;
      f.runtime->registration.organization_name = "Blue Org";
    }
    if (std::string(s.what) == "the mark was consumed") {
      ASSERT_TRUE(m.UpdateProfile(base::Background(), "system", {"Lab"}).ok());
      f.ProfileUpdates();                  // the rename's own event
      f.runtime->connection.state = "Up";  // a change the translator has not published yet
    }
  }
}

// An event published as soon as the manager exists is translated: the translator's queue is
// subscribed before the constructor returns, not once its thread gets to run.
TEST(TranslateEventTest, AnEventPublishedRightAfterTheManagerIsMadeIsTranslated) {
  testing::SingleUserFixture f;
  f.Manager();
  f.bus->PublishAsync(RuntimeEvent(runshared::kEventRuntimeStatusChanged, "", Status("system")));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), seconds(60));
  for (;;) {
    base::Result<events::Event> event = f.events->Recv(ctx);
    ASSERT_TRUE(event.ok()) << "no profile.updated";
    if (event->type == kEventProfileUpdated) break;
  }
  cancel();
}

}  // namespace
}  // namespace cv::profiles
