// The JSON forms of the package's records and the log texts of the event payloads.
#include <gtest/gtest.h>

#include "pkg/runtime/runshared/records/agent_stats.h"
#include "pkg/runtime/runshared/records/network_records.h"
#include "pkg/runtime/runshared/records/runtime_events.h"
#include "pkg/runtime/runshared/records/runtime_info.h"
#include "pkg/runtime/runshared/registration_info.h"
#include "pkg/runtime/runshared/services/support_service.h"

namespace cv::runshared {
namespace {

const base::Time kRecordTime =
    base::Time::FromUnix(1714557600, 250000000);  // 2024-05-01T10:00:00.25Z

TEST(RecordsTest, GoldenJson) {
  LocalNetworkDNSFacts dns;
  dns.resolvers = {{"192.168.1.1", 53, "udp-tcp", "resolv.conf", {}, true}};
  dns.reverse_zones = {"1.168.192.in-addr.arpa."};
  dns.observed_at = kRecordTime;
  dns.confidence = "resolv-conf";
  DiscoveredNetworkFacts discovered;
  discovered.interfaces = std::vector<DiscoveredInterface>{{"lan0",
                                                            2,
                                                            "aa:bb:cc:dd:ee:ff",
                                                            "physical",
                                                            true,
                                                            true,
                                                            false,
                                                            false,
                                                            false,
                                                            {"192.168.1.20/24"},
                                                            {{"192.168.1.1", ""}},
                                                            {{}, true, 10, 20, 800, 1600}}};
  NetworkConfig config{
      "Office", "lan",
      "lan0",   {},
      "user",   {std::make_shared<NetworkResolved>(NetworkResolved{"lan0", "192.168.1.0/24", ""})}};
  struct Case {
    const char* name;
    base::Json json;
    const char* want;
  };
  const Case cases[] = {
      {"connection info", ConnectionInfo{false, "Down", kRecordTime},
       R"({"isUp":false,"state":"Down","updatedAt":"2024-05-01T10:00:00.25Z"})"},
      {"uplink info", UplinkInfo{true, "Up", {}},
       R"({"isUp":true,"uplinkState":"Up","uplinkStateUpdatedAt":"0001-01-01T00:00:00Z"})"},
      {"uplink info without state", UplinkInfo{},
       R"({"isUp":false,"uplinkStateUpdatedAt":"0001-01-01T00:00:00Z"})"},
      {"runtime info", RuntimeInfo{"Error", "failed", "boom"},
       R"({"status":"Error","tunnelState":"failed","error":"boom"})"},
      {"runtime info bare", RuntimeInfo{"Down", "", ""}, R"({"status":"Down"})"},
      {"identity info", IdentityInfo{"n1", "", "p", ""}, R"({"serial":"n1","productId":"p"})"},
      {"registration view",
       RegistrationInfo{true, "Org", "https://x/l/a/n/n1?k=a",
                        RegistrationImage{"image/png", 256, "UE5H"}, std::nullopt, kRecordTime},
       R"({"isRegistered":true,"organizationName":"Org","url":"https://x/l/a/n/n1?k=a","imagePng":{"mimeType":"image/png","size":256,"data":"UE5H"},"updatedAt":"2024-05-01T10:00:00.25Z"})"},
      {"registration view empty", RegistrationInfo{},
       R"({"isRegistered":false,"updatedAt":"0001-01-01T00:00:00Z"})"},
      {"attached network", AttachedNetwork{"lan0", "", "lan", "lan0", {}, "startup"},
       R"({"id":"lan0","type":"lan","ifName":"lan0","source":"startup"})"},
      {"network config", config,
       R"({"name":"Office","type":"lan","ifName":"lan0","source":"user","resolved":[{"ifName":"lan0","netAddress":"192.168.1.0/24"}]})"},
      {"local facts",
       LocalNetworkFacts{"net-1", "192.168.1.0/24", "lan0", "",
                         std::make_shared<const LocalNetworkDNSFacts>(dns)},
       R"({"networkId":"net-1","address":"192.168.1.0/24","ifName":"lan0","dns":{"resolvers":[{"address":"192.168.1.1","port":53,"transport":"udp-tcp","source":"resolv.conf","healthy":true}],"reverseZones":["1.168.192.in-addr.arpa."],"observedAt":"2024-05-01T10:00:00.25Z","confidence":"resolv-conf"}})"},
      {"discovered", discovered,
       R"({"interfaces":[{"name":"lan0","index":2,"hardwareAddr":"aa:bb:cc:dd:ee:ff","kind":"physical","isUp":true,"isRunning":true,"isLoopback":false,"isInternal":false,"isVirtual":false,"addresses":["192.168.1.20/24"],"gateways":[{"address":"192.168.1.1"}],"metrics":{"rxBps":800,"txBps":1600}}],"defaultRoute":{"isOSDefault":false}})"},
      {"discovered nothing", DiscoveredNetworkFacts{},
       R"({"interfaces":null,"defaultRoute":{"isOSDefault":false}})"},
      {"agent stats", AgentStats{1, 3, 2, 2, {10, 20, 30}},
       R"({"connectedPeers":1,"totalPeers":3,"configuredPeers":2,"expectedPeers":2,"throughput":{"rxBps":10,"txBps":20,"totalBps":30}})"},
      {"support submission", SupportSubmission{"r1", kRecordTime},
       R"({"id":"r1","sentAt":"2024-05-01T10:00:00.25Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json.dump(), c.want);
  }
  EXPECT_EQ(base::Json(base::Json::parse(cases[11].want).get<DiscoveredNetworkFacts>()).dump(),
            cases[11].want);
  EXPECT_EQ(base::Json(base::Json::parse(cases[9].want).get<NetworkConfig>()).dump(),
            cases[9].want);
}

// Reading the records that are read back: stored network configs, validated facts and the
// controller's echo of a support request.
TEST(RecordsTest, ReadingKeepsTheRules) {
  auto read = [](auto record, const char* text) -> std::string {
    base::Result<decltype(record)> got = base::Decode<decltype(record)>(base::Json::parse(text));
    return got.ok() ? base::Json(*got).dump() : got.error().Message();
  };
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"null resolved entries are dropped",
       read(NetworkConfig{}, R"({"source":"user","resolved":[null,{"netAddress":"10.0.0.0/8"}]})"),
       R"({"source":"user","resolved":[{"netAddress":"10.0.0.0/8"}]})"},
      {"dns facts read back",
       read(
           LocalNetworkFacts{},
           R"({"networkId":"n","address":"10.0.0.0/8","dns":{"resolvers":[],"observedAt":"2024-05-01T10:00:00.25Z","confidence":"unknown"}})"),
       R"({"networkId":"n","address":"10.0.0.0/8","dns":{"resolvers":[],"observedAt":"2024-05-01T10:00:00.25Z","confidence":"unknown"}})"},
      {"null dns is none", read(LocalNetworkFacts{}, R"({"networkId":"n","dns":null})"),
       R"({"networkId":"n","address":""})"},
      {"submission", read(SupportSubmission{}, R"({"id":"r1","sentAt":"2024-05-01T10:00:00.25Z"})"),
       R"({"id":"r1","sentAt":"2024-05-01T10:00:00.25Z"})"},
      {"submission without id", read(SupportSubmission{}, R"({"sentAt":"2024-05-01T10:00:00Z"})"),
       R"(field "id": missing)"},
      {"submission without time", read(SupportSubmission{}, R"({"id":"r1"})"),
       R"(field "sentAt": missing)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(RecordsTest, PayloadsAndTheirLogTexts) {
  struct Case {
    std::shared_ptr<const events::Payload> payload;
    const char* want_json;
    const char* want_log;
  };
  const Case cases[] = {
      {std::make_shared<EventRegistrationStatePayload>("p1", true),
       R"({"id":"p1","isRegistered":true})", "id=p1 registered=true"},
      {std::make_shared<EventRuntimeStatusPayload>("p1", "Down", "Up"),
       R"({"id":"p1","oldState":"Down","newState":"Up"})", "id=p1 Down->Up"},
      {std::make_shared<EventRuntimeInfoPayload>("p1", RuntimeInfo{"Up", "up", ""}),
       R"({"id":"p1","info":{"status":"Up","tunnelState":"up"}})", "id=p1 status=Up"},
      {std::make_shared<EventRuntimeInfoPayload>("p1", RuntimeInfo{"Error", "", "boom"}),
       R"({"id":"p1","info":{"status":"Error","error":"boom"}})", "id=p1 status=Error error=boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_log);
    EXPECT_EQ(c.payload->ToJson().dump(), c.want_json);
    EXPECT_EQ(c.payload->LogString(), c.want_log);
  }
}

TEST(RecordsTest, SupportErrorText) {
  const base::Error cause = base::Error::New("controller said no");
  struct Case {
    base::Error err;
    const char* want;
  };
  const Case cases[] = {
      {SupportError::New("support_delivery_failed", true, "delivery failed", cause),
       "delivery failed"},
      {SupportError::New("support_delivery_failed", true, "", cause), "controller said no"},
      {SupportError::New("support_delivery_timeout", true, ""), "support_delivery_timeout"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err.Message(), c.want);
    ASSERT_NE(c.err.As<SupportError>(), nullptr);
  }
  EXPECT_TRUE(cases[0].err.Is(cause));
  EXPECT_EQ(cases[2].err.As<SupportError>()->Code(), "support_delivery_timeout");
}

}  // namespace
}  // namespace cv::runshared
