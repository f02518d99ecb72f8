#include "pkg/platform/platnet/proxy_env.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cv::platnet {
namespace {

TEST(ProxyEnvTest, TheLowerCaseVariableWinsUnlessEmpty) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    ProxyEnvironment want;
  };
  const std::vector<Case> cases = {
      {"none", {}, {"", ""}},
      {"upper case only",
       {{"HTTPS_PROXY", "upper:1"}, {"NO_PROXY", "upper.example"}},
       {"upper:1", "upper.example"}},
      {"lower case only",
       {{"https_proxy", "lower:1"}, {"no_proxy", "lower.example"}},
       {"lower:1", "lower.example"}},
      {"both",
       {{"HTTPS_PROXY", "upper:1"},
        {"https_proxy", "lower:1"},
        {"NO_PROXY", "upper.example"},
        {"no_proxy", "lower.example"}},
       {"lower:1", "lower.example"}},
      {"empty lower case",
       {{"HTTPS_PROXY", "upper:1"},
        {"https_proxy", ""},
        {"NO_PROXY", "upper.example"},
        {"no_proxy", ""}},
       {"upper:1", "upper.example"}},
      {"only http_proxy", {{"http_proxy", "plain:1"}, {"HTTP_PROXY", "plain:1"}}, {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyEnvironment got =
        ReadProxyEnvironment([&](std::string_view name) -> std::optional<std::string> {
          auto it = c.env.find(std::string(name));
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        });
    EXPECT_EQ(got.https_proxy, c.want.https_proxy);
    EXPECT_EQ(got.no_proxy, c.want.no_proxy);
  }
}

TEST(ProxyEnvTest, TheProxyURLGivesHostPortAndCredentials) {
  struct Case {
    std::string name;
    std::string https_proxy;
    std::optional<HttpProxy> want;
  };
  const std::vector<Case> cases = {
      {"unset", "", std::nullopt},
      {"credentials and port", "http://user:pass@proxy:3128",
       HttpProxy{"proxy", "3128", "Basic dXNlcjpwYXNz"}},
      {"credentials without port", "http://user:pass@proxy",
       HttpProxy{"proxy", "80", "Basic dXNlcjpwYXNz"}},
      {"credentials without scheme", "user:pass@proxy:3128",
       HttpProxy{"proxy", "3128", "Basic dXNlcjpwYXNz"}},
      {"user without password", "http://user@proxy:3128",
       HttpProxy{"proxy", "3128", "Basic dXNlcjo="}},
      // "u@corp:p:ss"
      {"escaped credentials", "http://u%40corp:p%3Ass@proxy",
       HttpProxy{"proxy", "80", "Basic dUBjb3JwOnA6c3M="}},
      {"host and port only", "proxy.corp.example:8080",
       HttpProxy{"proxy.corp.example", "8080", ""}},
      {"upper-case scheme", "HTTP://proxy:3128", HttpProxy{"proxy", "3128", ""}},
      {"IPv6 literal with port", "http://[2001:db8::1]:3128", HttpProxy{"2001:db8::1", "3128", ""}},
      {"IPv6 literal with credentials, no port", "http://user:pass@[2001:db8::1]",
       HttpProxy{"2001:db8::1", "80", "Basic dXNlcjpwYXNz"}},
      {"path ignored", "http://proxy:3128/", HttpProxy{"proxy", "3128", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::optional<HttpProxy>> proxy =
        ProxyFor("relay.example.com", "443", {c.https_proxy, ""});
    ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
    ASSERT_EQ(proxy->has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ((*proxy)->host, c.want->host);
    EXPECT_EQ((*proxy)->port, c.want->port);
    EXPECT_EQ((*proxy)->authorization, c.want->authorization);
  }
}

TEST(ProxyEnvTest, AProxyURLThatCannotBeUsedIsAnError) {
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.https_proxy);
    base::Result<std::optional<HttpProxy>> proxy =
        ProxyFor("relay.example.com", "443", {c.https_proxy, ""});
    ASSERT_FALSE(proxy.ok());
    EXPECT_EQ(proxy.error().Message(), c.want);
  }
}

TEST(ProxyEnvTest, NoProxyEntriesCoverServers) {
  struct Case {
    std::string name;
    std::string host;
    std::string port;
    std::string no_proxy;
    bool want_proxy;
  };
  const std::vector<Case> cases = {
      {"empty list", "relay.example.com", "443", "", true},
      {"only separators", "relay.example.com", "443", " , ,", true},
      {"asterisk", "relay.example.com", "443", "*", false},
      {"asterisk among others", "relay.example.com", "443", "other.org, *", false},
      {"the host", "relay.example.com", "443", "relay.example.com", false},
      {"a parent domain", "relay.example.com", "443", "example.com", false},
      {"a parent domain with leading dot", "relay.example.com", "443", ".example.com", false},
      {"a parent domain with leading asterisk", "relay.example.com", "443", "*.example.com", false},
      {"leading dot: the domain itself", "example.com", "443", ".example.com", false},
      {"leading asterisk: the domain itself", "example.com", "443", "*.example.com", false},
      {"a sub-domain does not cover its parent", "example.com", "443", "relay.example.com", true},
      {"not at a label boundary", "relay.example.com", "443", "ample.com", true},
      {"not at a label boundary with leading dot", "relay.example.com", "443", ".ample.com", true},
      {"another domain", "relay.example.com", "443", "example.org", true},
      {"a bare dot", "relay.example.com", "443", ".", true},
      {"spaces and case", "Relay.Example.COM", "443", "other.org ,  EXAMPLE.com ", false},
      {"the server's port", "relay.example.com", "443", "example.com:443", false},
      {"another port", "relay.example.com", "443", "example.com:8443", true},
      {"an IPv4 address", "192.0.2.7", "443", "192.0.2.7", false},
      {"another IPv4 address", "192.0.2.7", "443", "192.0.2.8", true},
      {"an IPv4 address with the port", "192.0.2.7", "443", "192.0.2.7:443", false},
      {"an IPv4 address with another port", "192.0.2.7", "443", "192.0.2.7:80", true},
      {"an IPv4 prefix", "192.0.2.7", "443", "192.0.2.0/24", false},
      {"another IPv4 prefix", "192.0.2.7", "443", "198.51.100.0/24", true},
      {"a prefix does not cover names", "relay.example.com", "443", "0.0.0.0/0", true},
      {"an address does not cover names", "relay.example.com", "443", "192.0.2.7", true},
      {"an IPv6 address", "2001:db8::5", "443", "2001:db8::5", false},
      {"an IPv6 address in brackets", "2001:db8::5", "443", "[2001:db8::5]", false},
      {"an IPv6 address written otherwise", "2001:db8::5", "443", "2001:DB8:0::5", false},
      {"an IPv6 address with the port", "2001:db8::5", "443", "[2001:db8::5]:443", false},
      {"an IPv6 address with another port", "2001:db8::5", "443", "[2001:db8::5]:80", true},
      {"an IPv6 prefix", "2001:db8::5", "443", "2001:db8::/32", false},
      {"an IPv4-mapped server", "::ffff:192.0.2.7", "443", "192.0.2.7", false},
      {"localhost is not exempt", "localhost", "443", "", true},
      {"IPv4 loopback is not exempt", "127.0.0.1", "8443", "", true},
      {"IPv6 loopback is not exempt", "::1", "443", "", true},
      {"listed localhost", "localhost", "443", "localhost,127.0.0.1,::1", false},
      {"listed IPv4 loopback", "127.0.0.1", "8443", "localhost,127.0.0.1,::1", false},
      {"listed IPv6 loopback", "::1", "443", "localhost,127.0.0.1,::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::optional<HttpProxy>> proxy =
        ProxyFor(c.host, c.port, {"http://proxy:3128", c.no_proxy});
    ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
    EXPECT_EQ(proxy->has_value(), c.want_proxy);
  }
}

}  // namespace
}  // namespace cv::platnet
