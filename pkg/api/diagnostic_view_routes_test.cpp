#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/api/route_server.h"

namespace cv::api {
namespace {

using apitest::Called;
using apitest::kNoCall;
using apitest::RouteRow;

base::Json ViewRoutesFixture(std::string_view extra = "") {
  base::Json fixture = base::Parse(R"({"profiles": [
      {"id": "p1", "name": "Office", "status": "Up", "isActive": true},
      {"id": "p2", "name": "Home"}],
      "diagnostics": {"natRules": {"outbound": [], "inbound": []},
                      "dns": {"resolvers": {"resolvers": [{"id": 1, "source": "local"}]}}}})")
                           .value();
  if (!extra.empty()) fixture.update(base::Parse(extra).value());
  return fixture;
}

TEST(DiagnosticViewRoutesTest, Table) {
  apitest::RouteServer server(ViewRoutesFixture());
  const base::Json p1 = {{"profileId", "p1"}};
  const RouteRow rows[] = {
      {"GET", "/profiles/p1/security/policies", "", 200, "", "",
       Called("GetProfileSecurityPolicies", p1)},
      {"GET", "/profiles/p1/security/routes", "", 200, "", "",
       Called("GetProfileSecurityRoutes", p1)},
      {"GET", "/profiles/p1/conntrack/flows", "", 200, "", "",
       Called("GetProfileConntrackFlows", p1)},
      {"GET", "/profiles/p1/firewall/rules", "", 200, "", "",
       Called("GetProfileFirewallRules", p1)},
      {"GET", "/profiles/p1/nat/rules", "", 200, "", "", Called("GetProfileNATRules", p1)},
      {"GET", "/profiles/p1/routes", "", 200, "", "", Called("GetProfileRoutes", p1)},
      {"GET", "/profiles/p1/masquerading", "", 200, "", "", Called("GetProfileMasquerading", p1)},
      {"GET", "/profiles/p1/dns", "", 200, "", "", Called("GetProfileDns", p1)},
      {"GET", "/profiles/p2/dns", "", 409, "profile_not_up", "profile not up",
       Called("GetProfileDns", {{"profileId", "p2"}})},
      {"GET", "/profiles/p1/dns/resolvers/LOCAL%20", "", 404, "dns_resolver_not_found",
       "DNS resolver not found: \"LOCAL \"",
       Called("GetProfileDnsResolver", {{"profileId", "p1"}, {"selector", "LOCAL "}})},
      {"GET", "/profiles/p1/dns/resolvers/1", "", 200, "", "",
       Called("GetProfileDnsResolver", {{"profileId", "p1"}, {"selector", "1"}})},
      {"POST", "/profiles/p1/dns/trace", "", 400, "bad_request", "EOF", kNoCall},
      {"POST", "/profiles/p1/dns/trace", R"({"name": 5})", 400, "bad_request",
       "field \"name\": type must be string, but is number", kNoCall},
      {"POST", "/profiles/p1/dns/trace", R"({"name": ""})", 400, "invalid_dns_trace",
       "invalid DNS trace request: name is required",
       Called("TraceProfileDns", {{"profileId", "p1"}, {"request", {{"name", ""}}}})},
      {"POST", "/profiles/p1/dns/trace",
       R"({"name": "a.example", "type": "aaaa", "noCache": true, "source": "net:n1",
           "sourceAddress": "10.0.0.9", "extra": 1} {)",
       200, "", "",
       Called("TraceProfileDns", {{"profileId", "p1"},
                                  {"request",
                                   {{"name", "a.example"},
                                    {"type", "aaaa"},
                                    {"noCache", true},
                                    {"source", "net:n1"},
                                    {"sourceAddress", "10.0.0.9"}}}})},
      {"POST", "/profiles/p1/dns/cache/clear", "", 400, "bad_request", "EOF", kNoCall},
      {"POST", "/profiles/p1/dns/cache/clear", "{}", 200, "", "",
       Called("ClearProfileDnsCache", {{"profileId", "p1"}, {"selector", "all"}, {"type", "all"}})},
      {"POST", "/profiles/p1/dns/cache/clear", R"({"selector": "1", "type": "cache"})", 200, "", "",
       Called("ClearProfileDnsCache", {{"profileId", "p1"}, {"selector", "1"}, {"type", "cache"}})},
  };
  apitest::RunRouteRows(server, rows);
}

TEST(DiagnosticViewRoutesTest, DisabledEngines) {
  apitest::RouteServer firewall_off(ViewRoutesFixture(R"({"firewallDisabled": true})"));
  const RouteRow firewall_rows[] = {
      {"GET", "/profiles/p1/firewall/rules", "", 409, "firewall_disabled", "firewall disabled",
       apitest::kAnyCall},
      {"GET", "/profiles/p1/conntrack/flows", "", 200, "", "", apitest::kAnyCall},
  };
  apitest::RunRouteRows(firewall_off, firewall_rows);
  apitest::RouteServer both_off(
      ViewRoutesFixture(R"({"firewallDisabled": true, "natDisabled": true})"));
  const RouteRow both_rows[] = {
      {"GET", "/profiles/p1/conntrack/flows", "", 409, "conntrack_disabled",
       "connection tracking disabled", apitest::kAnyCall},
      {"GET", "/profiles/p1/nat/rules", "", 409, "nat_disabled", "NAT disabled", apitest::kAnyCall},
  };
  apitest::RunRouteRows(both_off, both_rows);
}

// Without the diagnostics face every route answers 501 before the body is read.
TEST(DiagnosticViewRoutesTest, MissingFace) {
  apitest::RouteServer server(ViewRoutesFixture(R"({"faces": false})"));
  const RouteRow rows[] = {
      {"GET", "/profiles/p1/routes", "", 501, "not_supported", "not yet supported", kNoCall},
      {"GET", "/profiles/p1/dns/resolvers/1", "", 501, "not_supported", "not yet supported",
       kNoCall},
      {"POST", "/profiles/p1/dns/trace", "", 501, "not_supported", "not yet supported", kNoCall},
      {"POST", "/profiles/p1/dns/cache/clear", "{", 501, "not_supported", "not yet supported",
       kNoCall},
  };
  apitest::RunRouteRows(server, rows);
}

}  // namespace
}  // namespace cv::api
