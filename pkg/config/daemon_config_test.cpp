// The daemon's configuration steps end to end: command line, "corvad.env" and CV_ variables in,
// SystemCfg, warnings and the fatal error out.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/config/probe_testing.h"

namespace cv::config {
namespace {

using nlohmann::json;

struct DaemonCase {
  std::string name{};
  std::vector<std::string> args{};
  std::map<std::string, std::optional<std::string>> env{};  // on top of CV_CONFIG_DIR={root}/cfg
  std::optional<std::string> env_file{};                    // {root}/cfg/corvad.env
  std::map<std::string, json> want{};                       // JSON pointer -> value
  std::string want_error{};                                 // the fatal error, when it fails
};

class DaemonConfigTest : public testing::ProbeTest {
 protected:
  void Check(const DaemonCase& c) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(Path("cfg/corvad.env"));
    if (c.env_file) WriteFile("cfg/corvad.env", *c.env_file);
    std::map<std::string, std::optional<std::string>> env = {{"CV_CONFIG_DIR", "{root}/cfg"}};
    for (const auto& [name, value] : c.env) env[name] = value;
    const testing::ProbeResult r = RunProbe(c.args, env);
    if (!c.want_error.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.stderr_text, "fatal config error: " + Expand(c.want_error) + "\n");
      EXPECT_EQ(r.stdout_text, "");
      return;
    }
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    ASSERT_FALSE(r.out.is_null()) << r.stdout_text;
    for (const auto& [pointer, value] : c.want) {
      EXPECT_EQ(r.out.value(json::json_pointer(pointer), json()), json::parse(Expand(value.dump())))
          << pointer;
    }
  }
};

const std::string kLocal = "unix://{root}/home%20dir/.cache/Corvanet/system/run/corvad.sock";
const json kDefaultPorts = {22,   23,   80,   102,  443,  445,  502,   802,   1433,  1521,
                            1883, 2221, 2222, 2404, 3306, 3389, 4840,  5094,  5432,  5900,
                            6379, 8080, 8086, 8443, 8888, 9600, 19998, 20000, 27017, 44818};

TEST_F(DaemonConfigTest, DefaultsAndEndpoints) {
  const DaemonCase cases[] = {
      {.name = "defaults",
       .want = {{"/cfg/CtrlSocketURL", kLocal},
                {"/cfg/DefaultCtrlSocketURLs", {kLocal, "https://localhost:5180"}},
                {"/cfg/SystemConfigDir", "{root}/cfg"},
                {"/cfg/SystemStateDir", "{root}/home dir/.cache/Corvanet/system/state"},
                {"/cfg/LogLevel", "info"},
                {"/cfg/LoggerLevels", json::object()},
                {"/cfg/Interface", "corva0"},
                {"/cfg/TunnelMTU", 1280},
                {"/cfg/WireguardSocketURL", "unix:///var/run/wireguard/"},
                {"/cfg/InventoryScan", "none"},
                {"/cfg/InventoryScanPorts", kDefaultPorts},
                {"/cfg/ProductID", "ob-windows-node"},
                {"/warnings", json::array()}}},
      {.name = "ui alone serves the web endpoint",
       .args = {"--ui"},
       .want = {{"/cfg/CtrlSocketURL", "https://localhost:5180"}, {"/cfg/EnableUI", true}}},
      {.name = "multi-user serves the web endpoint",
       .env = {{"CV_MULTI_USER", "true"}},
       .want = {{"/cfg/CtrlSocketURL", "https://localhost:5180"}, {"/cfg/MultiUser", true}}},
      {.name = "explicit socket leaves the default list alone",
       .args = {"--socket", "http://127.0.0.1:5180"},
       .want = {{"/cfg/CtrlSocketURL", "http://127.0.0.1:5180"},
                {"/cfg/DefaultCtrlSocketURLs", {kLocal, "https://localhost:5180"}}}},
      {.name = "scheme in capitals",
       .args = {"--socket", "UNIX:///run/x.sock"},
       .want = {{"/cfg/CtrlSocketURL", "UNIX:///run/x.sock"}}},
      {.name = "other scheme",
       .args = {"--socket", "ftp://localhost:21"},
       .want_error = "invalid control socket URL: scheme must be unix, http, or https"},
      {.name = "no scheme",
       .args = {"--socket", "/run/corvad.sock"},
       .want_error = "invalid control socket URL: scheme must be unix, http, or https"},
      {.name = "unix endpoint naming a host",
       .args = {"--socket", "unix://run/corvad.sock"},
       .want_error = "invalid control socket URL: unix endpoint must not name a host"},
      {.name = "not a URL",
       .args = {"--socket", "http://[::1/x"},
       .want_error = "invalid control socket URL: mismatch"},
  };
  for (const DaemonCase& c : cases) Check(c);
}

TEST_F(DaemonConfigTest, LogLevels) {
  const DaemonCase cases[] = {
      {.name = "-v", .args = {"-v"}, .want = {{"/cfg/LogLevel", "debug"}}},
      {.name = "-vv", .args = {"-vv"}, .want = {{"/cfg/LogLevel", "trace"}}},
      {.name = "-vvv", .args = {"-vvv"}, .want = {{"/cfg/LogLevel", "silly"}}},
      {.name = "--verbose=3", .args = {"--verbose=3"}, .want = {{"/cfg/LogLevel", "silly"}}},
      {.name = "CV_VERBOSE", .env = {{"CV_VERBOSE", "2"}}, .want = {{"/cfg/LogLevel", "trace"}}},
      {.name = "quiet", .args = {"-q"}, .want = {{"/cfg/LogLevel", "error"}}},
      {.name = "verbose beats quiet", .args = {"-q", "-v"}, .want = {{"/cfg/LogLevel", "debug"}}},
      {.name = "explicit level beats verbose",
       .args = {"--log-level", "warn", "-vv"},
       .want = {{"/cfg/LogLevel", "warn"}}},
      {.name = "explicit level in any case, trimmed",
       .args = {"--log-level", " DeBuG "},
       .want = {{"/cfg/LogLevel", "debug"}}},
      {.name = "blank level falls back to the flags",
       .args = {"--log-level", "   ", "-vv"},
       .want = {{"/cfg/LogLevel", "trace"}}},
      {.name = "unknown level",
       .args = {"--log-level", "loud"},
       .want_error = "invalid log level: unrecognized level: \"loud\""},
      {.name = "overrides, later wins, name cut at the last =",
       .args = {"--log-override", "WG=debug, a=b =trace", "--log-override", "WG=warn,,"},
       .want = {{"/cfg/LoggerLevels", {{"WG", "warn"}, {"a=b", "trace"}}}}},
      {.name = "overrides from the environment",
       .env = {{"CV_LOG_OVERRIDE", "Init=error,Uplink=silly"}},
       .want = {{"/cfg/LoggerLevels", {{"Init", "error"}, {"Uplink", "silly"}}}}},
      {.name = "override starting with =",
       .args = {"--log-override", "=debug"},
       .want_error = "invalid log-override \"=debug\": expected LOGGER=LEVEL"},
      {.name = "override ending with =",
       .args = {"--log-override", " WG= "},
       .want_error = "invalid log-override \"WG=\": expected LOGGER=LEVEL"},
      {.name = "override without =",
       .args = {"--log-override", "WG"},
       .want_error = "invalid log-override \"WG\": expected LOGGER=LEVEL"},
      {.name = "override with a blank name",
       .args = {"--log-override", " =debug"},
       .want_error = "invalid log-override \"=debug\": expected LOGGER=LEVEL"},
      {.name = "override with a blank level",
       .args = {"--log-override", "WG= x"},
       .want_error = "invalid log level for logger \"WG\": unrecognized level: \"x\""},
  };
  for (const DaemonCase& c : cases) Check(c);
}

TEST_F(DaemonConfigTest, TunnelMTU) {
  const std::string warning =
      "configured tunnel MTU {} is below the IPv6 minimum MTU 1280; IPv6 or dual-stack traffic "
      "may break";
  const auto warned = [&](int mtu) {
    std::string text = warning;
    text.replace(text.find("{}"), 2, std::to_string(mtu));
    return json::array({text});
  };
  const DaemonCase cases[] = {
      {.name = "0",
       .args = {"--tunnel-mtu", "0"},
       .want_error = "invalid tunnel MTU 0: must be positive"},
      {.name = "negative",
       .args = {"--tunnel-mtu=-5"},
       .want_error = "invalid tunnel MTU -5: must be positive"},
      {.name = "79",
       .args = {"--tunnel-mtu", "79"},
       .want_error = "invalid tunnel MTU 79: must be at least 80"},
      {.name = "80",
       .args = {"--tunnel-mtu", "80"},
       .want = {{"/cfg/TunnelMTU", 80}, {"/warnings", warned(80)}}},
      {.name = "1279",
       .env = {{"CV_TUNNEL_MTU", "1279"}},
       .want = {{"/cfg/TunnelMTU", 1279}, {"/warnings", warned(1279)}}},
      {.name = "1280",
       .args = {"--tunnel-mtu", "1280"},
       .want = {{"/cfg/TunnelMTU", 1280}, {"/warnings", json::array()}}},
      {.name = "65535", .args = {"--tunnel-mtu", "65535"}, .want = {{"/cfg/TunnelMTU", 65535}}},
      {.name = "65536",
       .args = {"--tunnel-mtu", "65536"},
       .want_error = "invalid tunnel MTU 65536: must be at most 65535"},
      {.name = "a later failure drops the warning",
       .args = {"--tunnel-mtu", "1000", "--inventory-scan", "ALL"},
       .want_error = "invalid inventory scan scope \"ALL\": must be none, local-node, "
                     "attached-networks, or all"},
  };
  for (const DaemonCase& c : cases) Check(c);
}

TEST_F(DaemonConfigTest, NetworksAndInventory) {
  const DaemonCase cases[] = {
      {.name = "attached networks in order, commas inside an entry",
       .args = {"--attached-network", "eth1,type=lan,name=Office,scan=disabled",
                "--attached-network", "eth0"},
       .want = {{"/cfg/AttachedNetworks",
                 {{{"IfName", "eth1"}, {"Type", "joined-lan"}, {"Name", "Office"}, {"Scan", false}},
                  {{"IfName", "eth0"}, {"Type", ""}, {"Name", ""}, {"Scan", nullptr}}}}}},
      {.name = "attached network from the environment is one entry",
       .env = {{"CV_ATTACHED_NETWORK", "eth2,scan=enabled"}},
       .want = {{"/cfg/AttachedNetworks/0/IfName", "eth2"},
                {"/cfg/AttachedNetworks/0/Scan", true}}},
      {.name = "duplicate interface with other options",
       .args = {"--attached-network", "eth0,type=wan", "--attached-network", "eth0,name=x"},
       .want_error = "duplicate attached network interface \"eth0\""},
      {.name = "bad attachment",
       .args = {"--attached-network", "eth0,colour=red"},
       .want_error = "invalid attached network \"eth0,colour=red\": expected option "
                     "type=<type>, name=<name>, or scan=<default|enabled|disabled>"},
      {.name = "empty scope is none",
       .args = {"--inventory-scan", ""},
       .want = {{"/cfg/InventoryScan", "none"}}},
      {.name = "scope all",
       .args = {"--inventory-scan", "all"},
       .want = {{"/cfg/InventoryScan", "all"}}},
      {.name = "scope in capitals",
       .args = {"--inventory-scan", "ALL"},
       .want_error = "invalid inventory scan scope \"ALL\": must be none, local-node, "
                     "attached-networks, or all"},
      {.name = "scope not trimmed",
       .args = {"--inventory-scan", " all"},
       .want_error = "invalid inventory scan scope \" all\": must be none, local-node, "
                     "attached-networks, or all"},
      {.name = "ports trimmed, once each, ascending",
       .args = {"--inventory-scan-ports", " 443 , 22,443,8080 "},
       .want = {{"/cfg/InventoryScanPorts", {22, 443, 8080}}}},
      {.name = "empty port list variable clears the baseline",
       .env = {{"CV_INVENTORY_SCAN_PORTS", ""}},
       .want = {{"/cfg/InventoryScanPorts", json::array()}}},
      {.name = "blank port list",
       .args = {"--inventory-scan-ports", "  "},
       .want = {{"/cfg/InventoryScanPorts", json::array()}}},
      {.name = "two commas in a row",
       .args = {"--inventory-scan-ports", "22,,23"},
       .want_error = "invalid inventory scan port list \"22,,23\""},
      {.name = "trailing comma",
       .args = {"--inventory-scan-ports", "22,"},
       .want_error = "invalid inventory scan port list \"22,\""},
      {.name = "port 0",
       .args = {"--inventory-scan-ports", "22, 0"},
       .want_error = "invalid inventory scan port \"0\": must be in 1..65535"},
      {.name = "port 65536",
       .args = {"--inventory-scan-ports", "65536"},
       .want_error = "invalid inventory scan port \"65536\": must be in 1..65535"},
      {.name = "port word",
       .args = {"--inventory-scan-ports", "ssh"},
       .want_error = "invalid inventory scan port \"ssh\": must be in 1..65535"},
  };
  for (const DaemonCase& c : cases) Check(c);
}

TEST_F(DaemonConfigTest, EnvironmentVariablesAndFile) {
  const DaemonCase cases[] = {
      {.name = "command line beats the variable",
       .args = {"--port", "7000"},
       .env = {{"CV_PORT", "9000"}},
       .want = {{"/cfg/Port", 7000}}},
      {.name = "variable applies when the flag is not given",
       .env = {{"CV_PORT", "9000"}, {"CV_WEB_PROXY_PORT", "8443"}},
       .want = {{"/cfg/Port", 9000}, {"/cfg/WebProxyPort", 8443}}},
      {.name = "port the type cannot take keeps the default",
       .env = {{"CV_PORT", "70000"}, {"CV_WEB_PROXY_PORT", "http"}, {"CV_TUNNEL_MTU", "big"}},
       .want = {{"/cfg/Port", 0}, {"/cfg/WebProxyPort", 0}, {"/cfg/TunnelMTU", 1280}}},
      {.name = "empty boolean leaves it off",
       .env = {{"CV_RELAY_ONLY", ""}},
       .want = {{"/cfg/RelayOnly", false}}},
      {.name = "boolean words",
       .env = {{"CV_RELAY_ONLY", "T"}, {"CV_DISABLE_NAT", "True"}, {"CV_DISABLE_FIREWALL", "1"}},
       .want = {{"/cfg/RelayOnly", true},
                {"/cfg/DisableNAT", true},
                {"/cfg/DisableFirewall", true}}},
      {.name = "words outside the list are ignored",
       .env = {{"CV_RELAY_ONLY", "yes"}, {"CV_DISABLE_NAT", "on"}, {"CV_UI", "TRUE "}},
       .want = {{"/cfg/RelayOnly", false}, {"/cfg/DisableNAT", false}, {"/cfg/EnableUI", false}}},
      {.name = "false word on a flag whose default is false",
       .env = {{"CV_SKIP_SIGNATURE_CHECK", "F"}},
       .want = {{"/cfg/SkipSignatureCheck", false}}},
      {.name = "the process environment beats the file; other keys still arrive",
       .env = {{"CV_INTERFACE", "env0"}, {"CV_CONTROLLER", ""}},
       .env_file = "CV_INTERFACE=file0\nCV_CONTROLLER=ctl.example\nFOO_UNUSED=bar\n",
       .want = {{"/cfg/Interface", "env0"},
                {"/cfg/Controller", "corvanet.com"},
                {"/environ/FOO_UNUSED", "bar"},
                {"/environ/CV_CONTROLLER", ""}}},
      {.name = "file values configure the daemon",
       .env_file = "# comment\nCV_SKIP_SIGNATURE_CHECK=true\nCV_LINK_SETUP_GUIDE='See the wiki'\n"
                   "CV_PUBLIC_IP=\"203.0.113.7\"\n",
       .want = {{"/cfg/SkipSignatureCheck", true},
                {"/cfg/LinkSetupGuide", "See the wiki"},
                {"/cfg/PublicIP", "203.0.113.7"}}},
      {.name = "a CV_CONFIG_DIR line sets the folder but not which file was read",
       .env_file = "CV_CONFIG_DIR={root}/elsewhere\nCV_INTERFACE=file0\n",
       .want = {{"/cfg/SystemConfigDir", "{root}/cfg"}, {"/cfg/Interface", "file0"}}},
      {.name = "--config-dir beats CV_CONFIG_DIR",
       .args = {"--config-dir", "{root}/work"},
       .env_file = "CV_INTERFACE=file0\n",
       .want = {{"/cfg/SystemConfigDir", "{root}/work"}, {"/cfg/Interface", "corva0"}}},
      {.name = "product id is settable though hidden",
       .args = {"--product-id", "ob-pkg-node"},
       .want = {{"/cfg/ProductID", "ob-pkg-node"}}},
  };
  for (const DaemonCase& c : cases) Check(c);
}

TEST_F(DaemonConfigTest, ConfigFolderFromTheDefault) {
  // Without CV_CONFIG_DIR the file of the default folder is read; its CV_CONFIG_DIR line then
  // moves SystemConfigDir only.
  WriteFile("home dir/.config/Corvanet/system/corvad.env",
            "CV_CONFIG_DIR={root}/cfg\nCV_INTERFACE=file0\n");
  const testing::ProbeResult r = RunProbe({}, {});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.out["cfg"]["SystemConfigDir"], Path("cfg"));
  EXPECT_EQ(r.out["cfg"]["Interface"], "file0");
}

TEST_F(DaemonConfigTest, HelpHidesOnlyTheProductID) {
  const testing::ProbeResult r = RunProbe({"--help"}, {{"CV_CONFIG_DIR", "{root}/cfg"}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text.find("product-id"), std::string::npos);
  for (const char* shown :
       {"--multi-user", "-v,--verbose", "-c,--controller", "--skip-signature-check",
        "Per-logger log level override in LOGGER=LEVEL form."}) {
    EXPECT_NE(r.stdout_text.find(shown), std::string::npos) << shown;
  }
}

}  // namespace
}  // namespace cv::config
