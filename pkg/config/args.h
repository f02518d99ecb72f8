// The daemon's settings, read in three steps at start: DefineCommandFlags when the root command
// is built, ReadEnv after the command line is parsed ("corvad.env" of the configuration folder,
// then a CV_ variable for every flag not given), and Args::ToSystemCfg at the start of the run
// step. Only the start-up thread touches an Args.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "pkg/system/system_cfg.h"

namespace CLI {
class App;
}

namespace cv::config {

inline constexpr std::string_view kDefaultInventoryScanPorts =
    "22,23,80,102,443,445,502,802,1433,1521,1883,2221,2222,2404,3306,3389,4840,5094,5432,5900,"
    "6379,8080,8086,8443,8888,9600,19998,20000,27017,44818";
inline constexpr std::string_view kDefaultProductID = "ob-windows-node";

// The folders this process chose when it started; computed on the first call.
struct ProcessDefaults {
  std::string config_dir;
  std::string state_dir;
};
const ProcessDefaults& GetProcessDefaults();

// The resolved configuration and the warnings to log at warn level on the logger "Init".
struct ResolvedConfig {
  system::SystemCfg cfg;
  std::vector<std::string> warnings;
};

// One field per flag (named after it), holding its default until the flags are read.
struct Args {
  bool multi_user = false;
  std::string config_dir;
  std::string state_dir;
  std::string log_dir;
  std::string socket;
  std::string socket_base_path;
  std::string wg_socket = "unix:///var/run/wireguard/";
  bool relay_only = false;
  bool quiet = false;
  int verbose = 0;
  std::string log_level;
  std::vector<std::string> log_override;
  std::string controller;
  std::string interface_name = "corva0";
  std::uint16_t port = 0;
  int tunnel_mtu = 1280;
  bool disable_firewall = false;
  bool disable_nat = false;
  std::string l4gw;
  std::string l4gw_key;  // a secret: never logged
  std::string l4gw_tls_cert;
  std::string l4gw_tls_key;
  std::string l4gw_host;
  std::string public_ip;
  bool clean = false;  // accepted and kept; nothing reads it
  bool ui = false;
  std::uint16_t web_proxy_port = 0;
  std::string web_proxy_cert;
  std::string web_proxy_key;
  std::vector<std::string> attached_network;
  std::string inventory_scan = "none";
  std::string inventory_scan_ports = std::string(kDefaultInventoryScanPorts);
  bool skip_signature_check = false;
  std::string product_id = std::string(kDefaultProductID);

  std::string link_setup_guide;  // CV_LINK_SETUP_GUIDE

  // What ReadEnv saw: the configuration folder whose "corvad.env" it considered, and why that
  // file was not loaded when it failed the trust check.
  std::string env_config_dir;
  base::Error untrusted_env_file;
  // The API key came from the command line, where every local user can read it.
  bool l4gw_key_on_command_line = false;

  // Validates the values and builds the configuration; the first invalid value ends it.
  base::Result<ResolvedConfig> ToSystemCfg(std::string_view version) const;
};

// An Args with the defaults of this process (configuration and state folders, controller).
Args NewArgs();

// Defines every flag on the command, bound to its field of args; args must outlive the command.
void DefineCommandFlags(CLI::App& command, Args& args);

// The pre-run step; nothing in it fails. Loads "corvad.env" when it passes the trust check,
// fills every flag not given on the command line from its CV_ variable (a value the flag cannot
// take is ignored), reads CV_LINK_SETUP_GUIDE and removes CV_L4GW_KEY from the environment so no
// child inherits the key.
void ReadEnv(const CLI::App& command, Args& args);

}  // namespace cv::config
