#include "pkg/networkinventory/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace cv::networkinventory {
namespace {

using base::Json;

base::Time At(std::int64_t sec) { return base::Time::FromUnix(sec, 0); }

Page SamplePage() {
  Page page;
  page.target_id = "AAAAAAAAAAAAAAAA";
  page.src_node_id = "N1";
  page.dst_node_id = "N2";
  page.destination = {"net", "lan", "", {"10.0.0.0/24"}};
  page.generation = 9;
  page.scan.state = "idle";
  page.scan.coverage = "full";
  page.scan.last_host_scan_at = At(1700000000);
  Device device;
  device.id = "d1";
  device.address = "10.0.0.5";
  device.state = "up";
  device.first_seen_at = At(1700000000);
  device.last_seen_at = At(1700000060);
  device.services = {{"tcp", 443, "HTTPS", "https", "open", At(1700000000), At(1700000060), {}}};
  page.devices = {device};
  page.page = {0, 50, 1, std::nullopt, false};
  return page;
}

TEST(RecordsTest, PageJSON) {
  const std::string want =
      R"({"targetId":"AAAAAAAAAAAAAAAA","srcNodeId":"N1","dstNodeId":"N2",)"
      R"("destination":{"type":"net","id":"lan","prefixes":["10.0.0.0/24"]},"generation":9,)"
      R"("scan":{"state":"idle","coverage":"full","isStale":false,)"
      R"("lastHostScanAt":"2023-11-14T22:13:20Z"},)"
      R"("devices":[{"id":"d1","address":"10.0.0.5","state":"up",)"
      R"("firstSeenAt":"2023-11-14T22:13:20Z","lastSeenAt":"2023-11-14T22:14:20Z",)"
      R"("lastProbedAt":"0001-01-01T00:00:00Z","services":[{"protocol":"tcp","port":443,)"
      R"("name":"HTTPS","uriScheme":"https","state":"open","firstSeenAt":"2023-11-14T22:13:20Z",)"
      R"("lastSeenAt":"2023-11-14T22:14:20Z","lastProbedAt":"0001-01-01T00:00:00Z"}]}],)"
      R"("page":{"offset":0,"limit":50,"total":1,"hasMore":false}})";
  const Page page = SamplePage();
  EXPECT_EQ(Json(page).dump(), want);

  base::Result<Json> parsed = base::Parse(want);
  ASSERT_TRUE(parsed.ok());
  base::Result<Page> decoded = base::Decode<Page>(*parsed);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(*decoded, page);
}

TEST(RecordsTest, OptionalAndOmittedFields) {
  PageInfo info{100, 50, 170, 150, true};
  EXPECT_EQ(Json(info).dump(),
            R"({"offset":100,"limit":50,"total":170,"nextOffset":150,"hasMore":true})");
  info.next_offset = 0;  // present, so written even when zero
  EXPECT_EQ(Json(info)["nextOffset"], 0);

  Page empty;
  Json json = Json(empty);
  EXPECT_EQ(json["devices"], Json::array());
  EXPECT_EQ(json["destination"].dump(), R"({"type":"","id":"","prefixes":[]})");
  EXPECT_FALSE(json["page"].contains("nextOffset"));
  EXPECT_FALSE(json["scan"].contains("lastServiceScanAt"));

  ScanSummary scan;
  scan.unsupported_protocols = {"udp"};
  scan.diagnostic = "no route";
  scan.last_full_coverage_at = base::Time();  // present though zero
  EXPECT_EQ(Json(scan).dump(),
            R"({"state":"","coverage":"","isStale":false,)"
            R"("lastFullCoverageAt":"0001-01-01T00:00:00Z","unsupportedProtocols":["udp"],)"
            R"("diagnostic":"no route"})");

  Device device;
  device.mac = "aa:bb:cc:dd:ee:ff";
  device.hostnames = {"printer.lan"};
  Json device_json = Json(device);
  EXPECT_EQ(device_json["mac"], "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(device_json["hostnames"], Json::array({"printer.lan"}));
}

TEST(RecordsTest, Decoding) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"nulls and unknown keys", R"({"devices":null,"scan":null,"page":{"nextOffset":null},"x":1})",
       true},
      {"missing everything", "{}", true},
      {"not an object", "[]", false},
      {"wrong type", R"({"generation":"nine"})", false},
      {"negative generation", R"({"generation":-1})", false},
      {"fractional offset", R"({"page":{"offset":1.5}})", false},
      {"port out of range", R"({"devices":[{"services":[{"port":70000}]}]})", false},
      {"bad time", R"({"devices":[{"firstSeenAt":"yesterday"}]})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Json> parsed = base::Parse(c.text);
    ASSERT_TRUE(parsed.ok());
    base::Result<Page> decoded = base::Decode<Page>(*parsed);
    EXPECT_EQ(decoded.ok(), c.ok) << (decoded.ok() ? "" : decoded.error().Message());
    if (decoded.ok()) {
      EXPECT_EQ(*decoded, Page());
    }
  }

  base::Result<Json> nested = base::Parse(R"({"devices":[{"services":[{"port":"x"}]}]})");
  ASSERT_TRUE(nested.ok());
  base::Result<Page> failed = base::Decode<Page>(*nested);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            R"(field "devices[0].services[0].port": type must be number, but is string)");
}

TEST(RecordsTest, QueryParamsAndLocalPage) {
  QueryParams params{std::string(kQueryVersion), "AAAAAAAAAAAAAAAA", 0, 100};
  EXPECT_EQ(Json(params).dump(),
            R"({"v":"4.0","targetId":"AAAAAAAAAAAAAAAA","offset":0,"limit":100})");
  base::Result<QueryParams> decoded = base::Decode<QueryParams>(Json(params));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, params);

  LocalPage page;
  page.generation = 3;
  page.networks = {{{"n1", "Office", {"192.168.1.0/24"}}, {}}};
  page.devices = {{{"n1", "", {}}, Device()}};
  Json json = Json(page);
  EXPECT_EQ(json["networks"][0]["network"].dump(),
            R"({"id":"n1","name":"Office","prefixes":["192.168.1.0/24"]})");
  EXPECT_EQ(json["devices"][0]["network"].dump(), R"({"id":"n1","prefixes":[]})");
  base::Result<LocalPage> round_trip = base::Decode<LocalPage>(json);
  ASSERT_TRUE(round_trip.ok()) << round_trip.error().Message();
  EXPECT_EQ(*round_trip, page);
}

}  // namespace
}  // namespace cv::networkinventory
