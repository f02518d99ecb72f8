#include "pkg/relay/proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/relay/relay_fakes_testing.h"

namespace cv::relay {
namespace {

using testing::ScopedEnv;

TEST(ProxyTest, TheProxyURLGivesHostPortAndCredentials) {
  struct Case {
    std::string name;
    std::string https_proxy;
    std::string want_authority;  // empty: no proxy
    std::string want_host;
    std::string want_authorization;
  };
  const std::vector<Case> cases = {
      {"unset", "", "", "", ""},
      {"credentials and port", "http://user:pass@proxy:3128", "proxy:3128", "proxy",
       "Basic dXNlcjpwYXNz"},
      {"credentials without port", "http://user:pass@proxy", "proxy:80", "proxy",
       "Basic dXNlcjpwYXNz"},
      {"credentials without scheme", "user:pass@proxy:3128", "proxy:3128", "proxy",
       "Basic dXNlcjpwYXNz"},
      {"user without password", "http://user@proxy:3128", "proxy:3128", "proxy", "Basic dXNlcjo="},
      // "u@corp:p:ss"
      {"escaped credentials", "http://u%40corp:p%3Ass@proxy", "proxy:80", "proxy",
       "Basic dUBjb3JwOnA6c3M="},
      {"host and port only", "proxy.corp.example:8080", "proxy.corp.example:8080",
       "proxy.corp.example", ""},
      {"upper-case scheme", "HTTP://proxy:3128", "proxy:3128", "proxy", ""},
      {"IPv6 literal with port", "http://[2001:db8::1]:3128", "[2001:db8::1]:3128", "2001:db8::1",
       ""},
      {"IPv6 literal with credentials, no port", "http://user:pass@[2001:db8::1]",
       "[2001:db8::1]:80", "2001:db8::1", "Basic dXNlcjpwYXNz"},
      {"path ignored", "http://proxy:3128/", "proxy:3128", "proxy", ""},
  };
  const Endpoint server = ParseAuthority("relay.example.com", "443");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::optional<Proxy>> proxy = ProxyFor(server, {c.https_proxy, ""});
    ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
    if (c.want_authority.empty()) {
      EXPECT_FALSE(proxy->has_value());
      continue;
    }
    ASSERT_TRUE(proxy->has_value());
    EXPECT_EQ((*proxy)->endpoint.authority, c.want_authority);
    EXPECT_EQ((*proxy)->endpoint.host, c.want_host);
    EXPECT_EQ((*proxy)->authorization, c.want_authorization);
  }
}

TEST(ProxyTest, AProxyURLThatCannotBeUsedIsAnError) {
  struct Case {
    std::string https_proxy;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"socks5://proxy:1080", "proxy scheme \"socks5\" is not supported"},
      {"https://proxy:3128", "proxy scheme \"https\" is not supported"},
      {"http://", "invalid proxy address \"http://\""},
      {"http://proxy:port", "invalid proxy address \"http://proxy:port\""},
      {"http://proxy:3128x", "invalid proxy address \"http://proxy:3128x\""},
      {"http://proxy:65536", "invalid proxy address \"http://proxy:65536\""},
      {"proxy with space:3128", "invalid proxy address \"proxy with space:3128\""},
  };
  const Endpoint server = ParseAuthority("relay.example.com", "443");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.https_proxy);
    base::Result<std::optional<Proxy>> proxy = ProxyFor(server, {c.https_proxy, ""});
    ASSERT_FALSE(proxy.ok());
    EXPECT_EQ(proxy.error().Message(), c.want);
  }
}

TEST(ProxyTest, NoProxyAndLocalServersBypassTheProxy) {
  struct Case {
    std::string name;
    std::string server;
    std::string no_proxy;
    bool want_proxy;
  };
  const std::vector<Case> cases = {
      {"empty list", "relay.example.com", "", true},
      {"only separators", "relay.example.com", " , ,", true},
      {"asterisk", "relay.example.com", "*", false},
      {"asterisk among others", "relay.example.com", "other.org, *", false},
      {"the host", "relay.example.com", "relay.example.com", false},
      {"a parent domain", "relay.example.com", "example.com", false},
      {"a parent domain with leading dot", "relay.example.com", ".example.com", false},
      {"a parent domain with leading asterisk", "relay.example.com", "*.example.com", false},
      {"leading dot: sub-domains only", "example.com", ".example.com", true},
      {"not at a label boundary", "relay.example.com", "ample.com", true},
      {"another domain", "relay.example.com", "example.org", true},
      {"spaces and case", "Relay.Example.COM", "other.org ,  EXAMPLE.com ", false},
      {"the server's port", "relay.example.com", "example.com:443", false},
      {"another port", "relay.example.com", "example.com:8443", true},
      {"explicit server port", "relay.example.com:8443", "example.com:8443", false},
      {"an IPv4 address", "192.0.2.7", "192.0.2.7", false},
      {"another IPv4 address", "192.0.2.7", "192.0.2.8", true},
      {"an IPv4 address with the port", "192.0.2.7", "192.0.2.7:443", false},
      {"an IPv4 address with another port", "192.0.2.7", "192.0.2.7:80", true},
      {"an IPv4 prefix", "192.0.2.7", "192.0.2.0/24", false},
      {"another IPv4 prefix", "192.0.2.7", "198.51.100.0/24", true},
      {"a prefix does not cover names", "relay.example.com", "0.0.0.0/0", true},
      {"an IPv6 address", "[2001:db8::5]", "2001:db8::5", false},
      {"an IPv6 address with the port", "[2001:db8::5]", "[2001:db8::5]:443", false},
      {"an IPv6 prefix", "[2001:db8::5]", "2001:db8::/32", false},
      {"localhost", "localhost", "", false},
      {"IPv4 loopback", "127.0.0.1:8443", "", false},
      {"IPv6 loopback", "[::1]", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::optional<Proxy>> proxy =
        ProxyFor(ParseAuthority(c.server, "443"), {"http://proxy:3128", c.no_proxy});
    ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
    EXPECT_EQ(proxy->has_value(), c.want_proxy);
  }
}

TEST(ProxyTest, TheUpperCaseVariableWinsUnlessEmpty) {
  const ScopedEnv env({{"HTTPS_PROXY", "upper:1"},
                       {"https_proxy", "lower:1"},
                       {"NO_PROXY", ""},
                       {"no_proxy", "lower.example"}});
  const ProxyEnvironment got = ProxyEnvironmentFromProcess();
  EXPECT_EQ(got.https_proxy, "upper:1");
  EXPECT_EQ(got.no_proxy, "lower.example");
}

}  // namespace
}  // namespace cv::relay
