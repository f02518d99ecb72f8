#include "pkg/api/apiclient/events_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/api/apiclient/canned_server_testing.h"
#include "pkg/api/apiclient/client.h"
#include "pkg/api/apiclient/profile_events.h"

namespace cv::apiclient {
namespace {

using testing::CannedServer;

class EventStreamsTest : public testing::CannedServerTest {
 protected:
  static base::Json Stream(std::vector<base::Json> chunks, bool hold = false) {
    return {{"status", 200},
            {"headers", {{"Content-Type", "text/event-stream"}}},
            {"sse", chunks},
            {"hold", hold}};
  }

  // "type payload" of each event until the queue closes.
  static std::vector<std::string> Drain(const runtime::NodeEventSubscription& sub) {
    std::vector<std::string> out;
    while (std::optional<events::Event> event = sub.events->Recv()) {
      out.push_back(event->type + " " + event->payload->ToJson().dump());
      EXPECT_TRUE(event->subject.empty());
    }
    return out;
  }
};

TEST_F(EventStreamsTest, BlocksBecomeEvents) {
  struct Case {
    std::string name;
    std::vector<base::Json> chunks;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"node list", {"event: nodes.updated\ndata: [{\"serial\":\"s1\",\"name\":\"a\"}]\n\n"}, {}},
      {"two data lines joined", {"event: x\ndata:  [1,\ndata: 2] \n\n"}, {"x [1,2]"}},
      {"CRLF lines", {"event: x\r\ndata: 5\r\n\r\n"}, {"x 5"}},
      {"comment inside a block", {": hello\n\nevent: x\n: note\ndata: \"a\"\n\n"}, {"x \"a\""}},
      {"split across writes", {"event: x\nda", "ta: tr", "ue\n\n"}, {"x true"}},
      {"no name or a blank one", {"data: 1\n\nevent:   \ndata: 2\n\n"}, {}},
      {"a name without data does not carry over", {"event: x\n\ndata: 1\n\n"}, {}},
      {"a later event line replaces the name", {"event: x\nevent: y\ndata: null\n\n"}, {"y null"}},
      {"no final blank line loses the last block",
       {"event: x\ndata: 1\n\nevent: y\ndata: 2\n"},
       {"x 1"}},
      {"a node event that is no list is dropped",
       {"event: nodes.added\ndata: {\"serial\":\"s1\"}\n\nevent: x\ndata: 3\n\n"},
       {"x 3"}},
      {"undecodable data is dropped", {"event: x\ndata: {\n\nevent: x\ndata: 4\n\n"}, {"x 4"}},
  };
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetRules({{"/profiles/p%201/events", Stream(c.chunks)}});
    auto sub = client->SubscribeProfileEvents(base::Background(), "p 1");
    ASSERT_TRUE(sub.ok()) << sub.error().Message();
    std::vector<std::string> got = Drain(*sub);
    if (c.name == "node list") {
      // The payload is the decoded list, written back as list views.
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].starts_with("nodes.updated [{\"serial\":\"s1\",\"name\":\"a\"")) << got[0];
    } else {
      EXPECT_EQ(got, c.want);
    }
    sub->cancel();
  }
  EXPECT_EQ(server_->Record().back()["headers"]["accept"], "text/event-stream");
}

TEST_F(EventStreamsTest, AQuietStreamStaysOpen) {
  server_->SetRules(
      {{"/profiles/p1/events", Stream({"event: x\ndata: 1\n\n", 6, "event: y\ndata: 2\n\n"})}});
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  auto sub = client->SubscribeProfileEvents(base::Background(), "p1");
  ASSERT_TRUE(sub.ok()) << sub.error().Message();
  EXPECT_EQ(Drain(*sub), (std::vector<std::string>{"x 1", "y 2"}));
}

TEST_F(EventStreamsTest, StopEndsTheReaderAndActsOnce) {
  server_->SetRules({{"/profiles/p1/events", Stream({"event: x\ndata: 1\n\n"}, true)}});
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  auto sub = client->SubscribeProfileEvents(base::Background(), "p1");
  ASSERT_TRUE(sub.ok()) << sub.error().Message();
  std::optional<events::Event> first = sub->events->Recv();
  ASSERT_TRUE(first.has_value());
  sub->cancel();
  sub->cancel();
  EXPECT_FALSE(sub->events->Recv().has_value());
}

TEST_F(EventStreamsTest, AFullQueueHoldsTheStreamBack) {
  std::vector<base::Json> chunks;
  for (int i = 0; i < 40; ++i) chunks.push_back(fmt::format("event: x\ndata: {}\n\n", i));
  server_->SetRules({{"/profiles/p1/events", Stream(chunks)}});
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  auto sub = client->SubscribeProfileEvents(base::Background(), "p1");
  ASSERT_TRUE(sub.ok()) << sub.error().Message();
  // The reader fills the queue, then waits for room without losing the rest.
  while (sub->events->Size() < sub->events->Capacity()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::vector<std::string> got = Drain(*sub);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got.back(), "x 39");
}

TEST_F(EventStreamsTest, OpeningFailures) {
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  base::Json unauthorized = CannedServer::ErrorAnswer(401, "unauthorized", "missing token");
  server_->SetRules({{"/events", unauthorized}});
  base::Result<EventsStream> stream = client->OpenEventsStream(base::Background(), "/events");
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().Message(),
            "events stream failed: "
            "{\"status\":\"error\",\"code\":\"unauthorized\",\"message\":\"missing token\"}");
  auto blank = client->SubscribeProfileEvents(base::Background(), "  ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "profile ID required");
}

TEST_F(EventStreamsTest, OpenEventsStreamHandsTheBodyToTheCaller) {
  server_->SetRules({{"/logs?level=debug", Stream({"event: log\ndata: {}\n\n"})}});
  std::unique_ptr<Client> client = server_->Connect();
  ASSERT_NE(client, nullptr);
  base::Result<EventsStream> stream =
      client->OpenEventsStream(base::Background(), "/logs?level=debug");
  ASSERT_TRUE(stream.ok()) << stream.error().Message();
  std::string body;
  std::array<char, 7> buffer;
  while (true) {
    base::Result<std::size_t> got = stream->Read(buffer);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    if (*got == 0) break;
    body.append(buffer.data(), *got);
  }
  EXPECT_EQ(body, "event: log\ndata: {}\n\n");
  stream->Close();
  EXPECT_FALSE(stream->Read(buffer).ok());
}

TEST(ProfileEventPayloadTest, NodeEventsNeedALists) {
  EXPECT_EQ(ParseProfileEventPayload("nodes.removed", "{}"), nullptr);
  EXPECT_EQ(ParseProfileEventPayload("other", "[1"), nullptr);
  ASSERT_NE(ParseProfileEventPayload("nodes.removed", "[]"), nullptr);
  EXPECT_EQ(ParseProfileEventPayload("other", "7")->ToJson(), base::Json(7));
}

}  // namespace
}  // namespace cv::apiclient
