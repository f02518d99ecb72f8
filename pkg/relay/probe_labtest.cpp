// Region probes against the test relay server on this host's loopback.
#include "pkg/relay/probe.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "pkg/cryptography/tls_certificate.h"
#include "pkg/cryptography/x509_key_pair.h"
#include "pkg/relay/relay_lab_testing.h"
#include "tests/lab/command.h"
#include "tests/lab/process.h"

namespace cv::relay {
namespace {

using testing::AddressOf;

constexpr char kSerial[] = "probe-node";

base::Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("cannot read {}", path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The test relay on 127.0.0.1 with a certificate for "localhost", its control endpoint, and the
// node's identity with or without its certificate.
class ProbeLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    auto made = lab::RunChecked(
        {"sh", CV_RELAY_SUPPORT_DIR "/lab_ca.sh", dir_.File("ca"), "localhost", kSerial});
    ASSERT_TRUE(made.ok()) << made.error().Message();
    ::setenv("SSL_CERT_FILE", dir_.File("ca/ca.pem").c_str(), 1);
    auto relay = lab::Process::Start(
        {"/usr/bin/python3", "-W", "ignore", CV_RELAY_SUPPORT_DIR "/relay.py", "--cert",
         dir_.File("ca/server.pem"), "--key", dir_.File("ca/server.key"), "--client-ca",
         dir_.File("ca/ca.pem"), "--listen", "127.0.0.1", "--port", "0", "--marker",
         kRelayHealthMarker});
    ASSERT_TRUE(relay.ok()) << relay.error().Message();
    relay_ = std::move(*relay);
    auto line = relay_->AwaitLine("relay listening on");
    ASSERT_TRUE(line.ok()) << relay_->Output();
    // "relay listening on 127.0.0.1:P, control on 127.0.0.1:C"
    const std::string& text = line->first;
    const std::size_t comma = text.find(',');
    const std::size_t port_at = text.rfind(':', comma);
    host_ = "localhost:" + text.substr(port_at + 1, comma - port_at - 1);
    control_ = "http://127.0.0.1:" + text.substr(text.rfind(':') + 1);
    identity_.serial = kSerial;
    identity_.user_agent = "probe-test/1";
  }

  void UseCertificate() {
    auto pair =
        cryptography::LoadX509KeyPair(dir_.File(std::string("ca/") + kSerial + ".pem"),
                                      dir_.File(std::string("ca/") + kSerial + ".key"), ReadText);
    ASSERT_TRUE(pair.ok()) << pair.error().Message();
    identity_.node_certificate =
        std::make_shared<const cryptography::TLSCertificate>(cryptography::TLSCertificate{*pair});
  }

  base::Result<base::Json> Call(const std::string& path, const std::string& body) const {
    CV_ASSIGN_OR_RETURN(std::string out,
                        lab::RunChecked({"/usr/bin/python3", "-c", testing::kControlCallScript,
                                         control_ + path, body}));
    return base::Parse(out);
  }
  void Fault(const base::Json& fault) {
    auto done = Call("/fault", fault.dump());
    ASSERT_TRUE(done.ok()) << done.error().Message();
  }
  std::vector<base::Json> HealthRequests() {
    auto stats = Call("/stats", "");
    EXPECT_TRUE(stats.ok());
    return stats.ok() ? (*stats)["health"].get<std::vector<base::Json>>()
                      : std::vector<base::Json>{};
  }

  Region RegionOf(const std::string& id, const std::vector<std::string>& hosts) const {
    Region r;
    r.id = id;
    Zone z;
    z.id = id + "-z";
    for (const std::string& h : hosts) z.servers.push_back(Server{h, "", "", id, z.id});
    r.zones.push_back(z);
    return r;
  }
  RegionMeasurement ProbeOne(const std::string& host,
                             std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
    auto out = ProbeRegions(base::Background(), identity_, {RegionOf("r", {host})}, timeout);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? RegionMeasurement{} : out[0];
  }

  testsupport::TempDir dir_;
  std::unique_ptr<lab::Process> relay_;
  std::string host_;
  std::string control_;
  transport::IdentityConfig identity_;
};

TEST_F(ProbeLabTest, HealthFaultsGiveTheirRegionErrors) {
  const std::string marker = kRelayHealthMarker;
  const std::string wrong = marker.substr(0, 31) + "x";
  struct Row {
    base::Json fault;
    std::string error;  // prefix after "host: "; empty: a success
  };
  const std::vector<Row> rows = {
      {{{"kind", "clear"}}, ""},
      {{{"kind", "health"}, {"mode", "no_count"}}, ""},
      {{{"kind", "health"}, {"mode", "upper_case"}}, ""},
      {{{"kind", "health"}, {"status", 404}}, "404 Not Found"},
      {{{"kind", "health"}, {"mode", "empty_body"}}, "invalid JSON body: "},
      {{{"kind", "health"}, {"mode", "negative_count"}},
       "invalid JSON body: member \"c\" is not an unsigned 64-bit integer"},
      {{{"kind", "health"}, {"mode", "fractional_count"}},
       "invalid JSON body: member \"c\" is not an unsigned 64-bit integer"},
      {{{"kind", "health"}, {"mode", "short_marker"}},
       "unexpected relay health magic: " + base::Quote(marker.substr(0, 31))},
      {{{"kind", "health"}, {"mode", "long_marker"}},
       "unexpected relay health magic: " + base::Quote(marker + "x")},
      {{{"kind", "health"}, {"mode", "wrong_marker"}},
       "unexpected relay health magic: " + base::Quote(wrong)},
      {{{"kind", "health"}, {"mode", "big_body"}}, "invalid body: "},
      {{{"kind", "health"}, {"mode", "nested_body"}}, ""},
      {{{"kind", "health"}, {"mode", "deep_body"}},
       "invalid JSON body: parse error at line 1, column 136: syntax error while parsing value - "
       "arrays and objects nested deeper than 128 levels"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault.dump());
    Fault(row.fault);
    const RegionMeasurement m = ProbeOne(host_);
    EXPECT_EQ(m.region_id, "r");
    if (row.error.empty()) {
      EXPECT_TRUE(m.is_reachable);
      EXPECT_EQ(m.error, "");
      EXPECT_EQ(m.connection_count, 0u);
      EXPECT_GT(m.latency, 0);
    } else {
      EXPECT_FALSE(m.is_reachable);
      EXPECT_EQ(m.error.rfind(host_ + ": " + row.error, 0), 0u) << m.error;
    }
  }
  Fault({{"kind", "health"}, {"mode", "hang"}});
  const RegionMeasurement late = ProbeOne(host_, std::chrono::milliseconds(300));
  EXPECT_EQ(
      late.error.rfind(host_ + ": request failed: https://" + host_ + "/relay/v1/health: ", 0), 0u)
      << late.error;
}

TEST_F(ProbeLabTest, PathsCertificateAndAddressHeader) {
  RegionMeasurement m = ProbeOne(host_);
  EXPECT_TRUE(m.is_reachable) << m.error;
  UseCertificate();
  m = ProbeOne(host_);
  EXPECT_TRUE(m.is_reachable) << m.error;
  const std::vector<base::Json> health = HealthRequests();
  ASSERT_EQ(health.size(), 2u);
  const std::string address = AddressOf(kSerial);
  EXPECT_EQ(health[0]["path"], "/relay/v1/health");
  EXPECT_EQ(health[0]["certificate"], "");
  EXPECT_EQ(health[1]["path"], "/relay/v2/health");
  EXPECT_EQ(health[1]["certificate"], kSerial);
  for (const base::Json& h : health) {
    EXPECT_EQ(h["address"], address);
    EXPECT_EQ(h["user_agent"], "probe-test/1");
    EXPECT_EQ(h["error"], "");
  }
}

TEST_F(ProbeLabTest, RegionsAreProbedServerByServer) {
  // Port 1 on loopback refuses: the second server answers for the region.
  const std::vector<RegionMeasurement> out =
      ProbeRegions(base::Background(), identity_,
                   {RegionOf("two", {"localhost:1", host_}),
                    Region{"empty", "", "empty", {Zone{"z", "empty", "z", {}}}},
                    RegionOf("down", {"localhost:1"})},
                   std::chrono::seconds(5));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].region_id, "two");
  EXPECT_TRUE(out[0].is_reachable);
  EXPECT_EQ(out[0].error, "");
  EXPECT_EQ(out[1].region_id, "empty");
  EXPECT_EQ(out[1].error, "no relay servers in region");
  EXPECT_EQ(
      out[2].error.rfind("localhost:1: request failed: https://localhost:1/relay/v1/health: ", 0),
      0u)
      << out[2].error;

  // An ended run sends nothing.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  const std::size_t before = HealthRequests().size();
  const std::vector<RegionMeasurement> ended = ProbeRegions(
      ctx, identity_, {RegionOf("a", {host_}), RegionOf("b", {host_})}, std::chrono::seconds(5));
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].region_id, "a");
  EXPECT_EQ(ended[1].region_id, "b");
  for (const RegionMeasurement& m : ended) EXPECT_EQ(m.error, "context canceled");
  EXPECT_EQ(HealthRequests().size(), before);
}

}  // namespace
}  // namespace cv::relay
