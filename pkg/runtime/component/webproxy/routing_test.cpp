#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "pkg/runtime/component/webproxy/forwarder.h"
#include "pkg/runtime/component/webproxy/host_rules.h"
#include "pkg/runtime/component/webproxy/lookup.h"
#include "pkg/runtime/component/webproxy/sign_in_testing.h"

namespace cv::component::webproxy {
namespace {

using ::testing::ElementsAre;
using testing::Request;

msg::Request Ingress(const std::string& domain) {
  msg::Request request;
  request.ingress.emplace();
  request.ingress->domain_name = domain;
  return request;
}

msg::PortMappingRequest Mapping(std::string node, std::string service, std::string ip,
                                std::uint16_t port, std::string signature = "signed") {
  msg::PortMappingRequest m;
  m.node_name = std::move(node);
  m.service_name = std::move(service);
  m.private_ip = std::move(ip);
  m.private_port = port;
  m.signature = std::move(signature);
  return m;
}

TEST(HostRulesTest, TheHostIsTheOneHostHeaderOrTheAbsoluteTargetsAuthority) {
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::string_view> hosts;
    std::string host;    // empty: refused
    std::string origin;  // the target in origin form
  };
  const Case cases[] = {
      {"plain", "/app?x=1", {"node-80.example.test:8080"}, "node-80.example.test:8080", "/app?x=1"},
      {"absent", "/", {}, "", ""},
      {"doubled", "/", {"example.test", "example.test"}, "", ""},
      {"empty", "/", {""}, "", ""},
      {"user information", "/", {"alice@example.test"}, "", ""},
      {"two ports", "/", {"example.test:80:81"}, "", ""},
      {"blank inside", "/", {"exa mple.test"}, "", ""},
      {"IPv6", "/", {"[fd00::1]:8080"}, "[fd00::1]:8080", "/"},
      {"absolute form",
       "http://node-80.example.test:8080/app?x=1",
       {"other.test"},
       "node-80.example.test:8080",
       "/app?x=1"},
      {"absolute form without path",
       "http://example.test:8080",
       {"example.test"},
       "example.test:8080",
       "/"},
      {"absolute form of another scheme", "ftp://example.test/", {"example.test"}, "", ""},
      {"asterisk", "*", {"example.test"}, "", ""},
      {"authority form", "example.test:443", {"example.test"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<RequestHost> got = ResolveRequestHost(c.target, c.hosts);
    if (c.host.empty()) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->target, c.origin);
  }
}

TEST(ForwarderTest, SignInRedirectsAndReturnsStayOnTheDomain) {
  HostUIForwarder forwarder(logging::NoLogger());
  forwarder.Update(Ingress("Example.test"));
  EXPECT_TRUE(forwarder.IsUIRequest(Request("GET", "EXAMPLE.test:8080", "/")));
  EXPECT_FALSE(forwarder.IsUIRequest(Request("GET", "node-80.example.test:8080", "/")));
  EXPECT_FALSE(forwarder.IsUIRequest(Request("GET", "evilexample.test:8080", "/")));

  EXPECT_EQ(forwarder.ForwardToLoginURL(Request("GET", "node-80.example.test:8080", "/x?a=b%20c")),
            "http://Example.test:8080/index.html?ref=" +
                QueryEscape(QueryEscape("http://node-80.example.test:8080/x?a=b%20c")));
  EXPECT_EQ(forwarder.ForwardToLoginURL(Request("GET", "node-80.example.test:8080", "/x")),
            "http://Example.test:8080/index.html?ref="
            "http%253A%252F%252Fnode-80.example.test%253A8080%252Fx");

  struct Case {
    std::string name;
    std::string ref;  // the reference as the redirect wrote it, escaped once more
    std::string want;
  };
  const Case cases[] = {
      {"a node", "http://node-80.example.test:8080/app", "http://node-80.example.test:8080/app"},
      {"the domain", "https://example.test/", "https://example.test/"},
      {"a name ending like the domain", "https://evilexample.test/", ""},
      {"another host", "http://example.org/", ""},
      {"a script", "javascript:alert(1)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyRequest req = Request("POST", "example.test:8080", "/ui");
    req.http.headers.Add("HX-Current-URL", "http://example.test:8080/index.html?ref=" +
                                               QueryEscape(QueryEscape(c.ref)));
    EXPECT_EQ(forwarder.ReferBackURL(req).value_or(""), c.want);
  }
}

class LookupTest : public ::testing::Test {
 protected:
  LookupTest()
      : handler_(8080, false, registry_,
                 {[](const msg::PortMappingRequest& m) {
                    return m.signature == "signed" ? base::Error()
                                                   : base::Error::New("invalid signature");
                  },
                  [](const base::Addr& a) { return a.String() == "10.9.0.1"; }},
                 logging::NoLogger()) {}

  void Map(std::vector<msg::PortMappingRequest> mappings) {
    msg::Request request;
    request.l4_gateway.emplace();
    request.l4_gateway->port_mappings = std::move(mappings);
    handler_.Update(request);
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const ProxyEntry& e : registry_->GetAll()) {
      keys.push_back(fmt::format("{}-{} {}://{}:{} {}", e.node, e.private_port, e.target.scheme,
                                 e.target.address.String(), e.target.port, e.address));
    }
    return keys;
  }

  std::shared_ptr<ProxyRegistry> registry_ = std::make_shared<ProxyRegistry>();
  SubdomainLookupHandler handler_;
};

TEST_F(LookupTest, OnlySignedWebMappingsToReachableAddressesBecomeServices) {
  handler_.Update(Ingress("example.test"));
  Map({Mapping("node", "http", "10.9.0.2", 80), Mapping("node", "HTTPS", "10.9.0.2", 443),
       Mapping("node", "ssh", "10.9.0.2", 22), Mapping("local", "http", "127.0.0.1", 5180),
       Mapping("meta", "http", "169.254.169.254", 80), Mapping("any", "http", "0.0.0.0", 80),
       Mapping("group", "http", "224.0.0.1", 80), Mapping("self", "http", "10.9.0.1", 8080),
       Mapping("self", "http", "10.9.0.1", 8081), Mapping("name", "http", "backend.test", 80),
       Mapping("unsigned", "http", "10.9.0.3", 80, "forged"),
       Mapping("later", "http", "10.9.0.4", 80), Mapping("later", "http", "10.9.0.5", 80)});
  EXPECT_THAT(Keys(),
              ElementsAre("later-80 http://10.9.0.5:80 http://later-80.example.test:8080",
                          "node-443 https://10.9.0.2:443 http://node-443.example.test:8080",
                          "node-80 http://10.9.0.2:80 http://node-80.example.test:8080",
                          "self-8081 http://10.9.0.1:8081 http://self-8081.example.test:8080"));

  // A new domain rewrites the links and keeps the services.
  handler_.Update(Ingress("example.org"));
  EXPECT_THAT(Keys()[2], "node-80 http://10.9.0.2:80 http://node-80.example.org:8080");
}

TEST_F(LookupTest, AHostNamesAServiceOnlyUnderTheDomain) {
  handler_.Update(Ingress("example.test"));
  Map({Mapping("node", "http", "10.9.0.2", 80), Mapping("b", "http", "10.9.0.2", 81)});
  struct Case {
    std::string host;
    std::string node;
  };
  const Case cases[] = {
      {"node-80.example.test:8080", "node-80"},
      {"NODE-80.Example.Test", "node-80"},
      {"node-80.example.test.:8080", "node-80"},
      {"a.b-81.example.test", "b-81"},
      {"node-80", ""},
      {"node-80.evilexample.test", ""},
      {"example.test", ""},
      {"node-80.example.test.evil.test", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(handler_.NodeName(c.host), c.node);
    EXPECT_EQ(handler_.Lookup(c.host).has_value(), !c.node.empty());
  }
}

}  // namespace
}  // namespace cv::component::webproxy
