// DNS diagnostics across two agents, through the local API of each daemon and the command-line
// client: the snapshot's listeners and relay nodes, resolvers without their entries, cache
// clearing, and traces of a question a answers through b's relay by what b reports. Each
// scenario builds its own DNS lab.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "tests/lab/e2e/dns_lab.h"
#include "tests/lab/e2e/dns_lab_test.h"

namespace cv::lab::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// "stage=outcome" per step, with " [detail]" when there is one.
std::vector<std::string> Stages(const base::Json& trace) {
  std::vector<std::string> out;
  for (const base::Json& s : trace.at("steps")) {
    std::string t = s.value("stage", "") + "=" + s.value("outcome", "");
    if (s.contains("detail")) t += " [" + s.value("detail", "") + "]";
    out.push_back(std::move(t));
  }
  return out;
}

bool HasStage(const base::Json& trace, const std::string& text) {
  const std::vector<std::string> stages = Stages(trace);
  return std::find(stages.begin(), stages.end(), text) != stages.end();
}

class DNSDiagnosticsLabTest : public DNSLabTest {
 protected:
  std::string Socket(int node) const { return dns_->lab().NodePath(node, "corvad.sock"); }

  // The "data" of a local API answer from node; null on a failure (reported).
  base::Json Api(int node, const std::string& method, const std::string& path,
                 const std::string& body = "") {
    base::Result<base::Json> data = dns_->Api(node, method, path, body);
    if (!data.ok()) {
      ADD_FAILURE() << data.error().Message();
      return nullptr;
    }
    return *data;
  }
  std::string Profile(int node) {
    const base::Json used = Api(node, "GET", "/used-profile");
    return used.is_object() ? used.value("id", "") : "";
  }
  base::Json Snapshot(int node) {
    return Api(node, "GET", fmt::format("/profiles/{}/dns", Profile(node)));
  }
  base::Json Trace(int node, const base::Json& request) {
    return Api(node, "POST", fmt::format("/profiles/{}/dns/trace", Profile(node)), request.dump());
  }
  // `corva --socket ... <args>` inside node's namespace: its output.
  base::Result<std::string> Corva(int node, std::vector<std::string> args) {
    std::vector<std::string> argv = {CV_CORVA_BINARY, "--socket", "unix://" + Socket(node)};
    argv.insert(argv.end(), args.begin(), args.end());
    return dns_->lab().Node(node).Exec(argv);
  }
  // Traces name from a until check holds (the relay applies policy a moment later).
  base::Json TraceUntil(const std::string& name,
                        const std::function<bool(const base::Json&)>& check,
                        std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    base::Json trace;
    do {
      trace = Trace(kA, {{"name", name}, {"noCache", true}});
      if (trace.is_object() && check(trace)) return trace;
      std::this_thread::sleep_for(500ms);
    } while (std::chrono::steady_clock::now() < end);
    ADD_FAILURE() << "no trace of " << name << " as wanted; the last: " << trace.dump(1);
    return trace;
  }
};

TEST_F(DNSDiagnosticsLabTest, SnapshotThroughTheLocalApi) {
  const base::Json a = Snapshot(kA);
  ASSERT_TRUE(a.is_object());
  EXPECT_EQ(
      a["status"]["listenAddrs"],
      base::Json::array({"100.100.0.53:53", fmt::format("{}:53", kNodeSpecs[kA].tunnel_address)}));
  bool found = false;
  for (const base::Json& r : a["relayNodes"]) {
    if (r.value("relayNodeId", "") != kNodeSpecs[kB].serial) continue;
    found = true;
    EXPECT_EQ(r.value("networkId", ""), kLanNetwork);
    EXPECT_TRUE(r.value("usable", false)) << r.dump();
    EXPECT_EQ(r.value("proxyAddr", ""), fmt::format("{}:53", kNodeSpecs[kB].tunnel_address));
  }
  EXPECT_TRUE(found) << a["relayNodes"].dump();
  ASSERT_FALSE(a["resolvers"]["resolvers"].empty());
  for (const base::Json& r : a["resolvers"]["resolvers"]) {
    EXPECT_FALSE(r.contains("cachedQueries")) << r.dump();
    EXPECT_FALSE(r.contains("adaptiveCache")) << r.dump();
    EXPECT_TRUE(r.contains("responseCacheEntryCount")) << r.dump();
    EXPECT_TRUE(r.contains("adaptiveCacheEntryCount")) << r.dump();
  }
  // b's own fact for the LAN it relays.
  const base::Json b = Snapshot(kB);
  ASSERT_TRUE(b.is_object());
  found = false;
  for (const base::Json& r : b["relayNodes"]) {
    if (r.value("relayNodeId", "") != kNodeSpecs[kB].serial) continue;
    found = true;
    EXPECT_TRUE(r.value("isSelf", false)) << r.dump();
    EXPECT_EQ(r.value("unavailableReason", ""), "local-node");
    EXPECT_FALSE(r.contains("proxyAddr"));
  }
  EXPECT_TRUE(found) << b["relayNodes"].dump();
}

TEST_F(DNSDiagnosticsLabTest, ResolverSelectorsAndCacheClearing) {
  const std::string profile = Profile(kA);
  const base::Json snap = Snapshot(kA);
  ASSERT_TRUE(snap.is_object());
  const std::string source = snap["effectiveResolution"].value("source", "");
  std::uint64_t id = 0;
  for (const base::Json& r : snap["resolvers"]["resolvers"]) {
    if (r.value("source", "") == source) id = r.value("id", std::uint64_t{0});
  }
  ASSERT_NE(id, 0u) << snap.dump(1);
  // The record of one resolver, by id and by source in another case, with its entries.
  const base::Json by_id =
      Api(kA, "GET", fmt::format("/profiles/{}/dns/resolvers/{}", profile, id));
  ASSERT_TRUE(by_id.is_object());
  EXPECT_EQ(by_id.value("source", ""), source);
  EXPECT_GE(by_id.value("responseCacheEntryCount", 0), 1) << by_id.dump(1);
  EXPECT_TRUE(by_id.contains("cachedQueries")) << by_id.dump(1);
  std::string upper = source;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const base::Json by_source =
      Api(kA, "GET", fmt::format("/profiles/{}/dns/resolvers/{}", profile, upper));
  ASSERT_TRUE(by_source.is_object());
  EXPECT_EQ(by_source.value("id", std::uint64_t{0}), id);

  base::Result<std::string> shown = Corva(kA, {"dns", "resolver", "show", std::to_string(id)});
  ASSERT_TRUE(shown.ok()) << shown.error().Message();
  EXPECT_THAT(*shown, HasSubstr(kNodeSpecs[kA].name)) << *shown;

  // "Cache" is no target: nothing goes.
  const base::Json none = Api(kA, "POST", fmt::format("/profiles/{}/dns/cache/clear", profile),
                              R"({"selector":"all","type":"Cache"})");
  EXPECT_EQ(none, (base::Json{{"responseCacheCleared", 0}, {"adaptiveCacheCleared", 0}}));
  base::Result<std::string> cleared = Corva(kA, {"dns", "cache", "clear"});
  ASSERT_TRUE(cleared.ok()) << cleared.error().Message();
  for (const base::Json& r : Snapshot(kA)["resolvers"]["resolvers"]) {
    EXPECT_EQ(r.value("responseCacheEntryCount", -1), 0) << r.dump();
    EXPECT_EQ(r.value("networkInventoryCacheEntryCount", -1), 0) << r.dump();
    EXPECT_EQ(r.value("adaptiveCacheEntryCount", -1), 0) << r.dump();
  }
}

TEST_F(DNSDiagnosticsLabTest, TraceInModeLocalThroughTheRelay) {
  const std::string db = fmt::format("db.{}", kLanDomain);
  const base::Json trace = Trace(kA, {{"name", db}, {"noCache", true}});
  ASSERT_TRUE(trace.is_object());
  EXPECT_EQ(trace.value("mode", ""), "local");
  EXPECT_EQ(trace.value("source", ""), fmt::format("node:{}", kNodeSpecs[kA].serial));
  EXPECT_EQ(trace.value("rcode", ""), "NOERROR");
  EXPECT_TRUE(trace.value("complete", false)) << trace.dump(1);
  const std::vector<std::string> stages = Stages(trace);
  std::vector<std::string> relayed;
  bool from_selection = false;
  for (const std::string& s : stages) {
    from_selection = from_selection || s.starts_with("upstream-selection=selected");
    if (from_selection) relayed.push_back(s);
  }
  ASSERT_GE(relayed.size(), 5u) << trace.dump(1);
  EXPECT_EQ(relayed[0], "upstream-selection=selected");
  EXPECT_EQ(relayed[1], "remote-relay=answered");
  EXPECT_EQ(relayed[2],
            fmt::format("relay-policy=authorized [requester node:{}]", kNodeSpecs[kA].name));
  EXPECT_EQ(relayed[3], "lan-dns=answered");
  EXPECT_THAT(relayed[4],
              ::testing::StartsWith(fmt::format("answer-policy=accepted [{} in net:", kDbAddress)));
  ASSERT_FALSE(trace["answer"].empty());
  EXPECT_THAT(trace["answer"][0].get<std::string>(),
              HasSubstr(fmt::format("\tIN\tA\t{}", kDbAddress)));
}

TEST_F(DNSDiagnosticsLabTest, TraceOfARefusedQuestion) {
  dns_->ScriptPolicyWithout(kB, {fmt::format("{}-to-{}", kNodeSpecs[kA].serial, kLanNetwork)});
  const base::Json trace = TraceUntil(fmt::format("db.{}", kLanDomain), [](const base::Json& t) {
    return HasStage(t, "relay-policy=route-not-authorized");
  });
  for (const std::string& s : Stages(trace)) EXPECT_FALSE(s.starts_with("answer-policy=accepted"));
}

TEST_F(DNSDiagnosticsLabTest, TraceOfAForgedAnswer) {
  const base::Json trace =
      Trace(kA, {{"name", fmt::format("x.{}", kForgedDomain)}, {"noCache", true}});
  ASSERT_TRUE(trace.is_object());
  EXPECT_TRUE(HasStage(trace, "lan-dns=out-of-policy")) << trace.dump(1);
  EXPECT_TRUE(HasStage(trace, "answer-policy=rejected-at-relay")) << trace.dump(1);
  for (const std::string& s : Stages(trace)) EXPECT_FALSE(s.starts_with("answer-policy=accepted"));
}

TEST_F(DNSDiagnosticsLabTest, TraceWhileTheRelayIsSilent) {
  ASSERT_FALSE(dns_->Silence(kB, true));
  const base::Json trace = TraceUntil(fmt::format("db.{}", kLanDomain), [](const base::Json& t) {
    return HasStage(t, "remote-relay=timeout");
  });
  EXPECT_TRUE(trace.value("complete", false)) << trace.dump(1);
  for (const std::string& s : Stages(trace)) EXPECT_FALSE(s.starts_with("relay-policy="));
  ASSERT_FALSE(dns_->Silence(kB, false));
}

}  // namespace
}  // namespace cv::lab::e2e
