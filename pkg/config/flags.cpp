#include <stdlib.h>

#include <CLI/CLI.hpp>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/config/args.h"
#include "pkg/config/dotenv.h"
#include "pkg/cryptography/registration.h"
#include "pkg/filestore/files.h"
#include "pkg/filestore/path_util.h"
#include "pkg/filestore/system_dirs.h"
#include "pkg/filestore/trusted_path.h"

namespace cv::config {
namespace {

enum class FlagType {
  kBool,
  kCount,  // one per occurrence, or the number after "="
  kInt,
  kUint16,
  kText,
  kTextList,   // comma-separated entries, repeatable
  kTextArray,  // one entry per occurrence, repeatable
};

using Field = std::variant<bool Args::*, int Args::*, std::uint16_t Args::*, std::string Args::*,
                           std::vector<std::string> Args::*>;

struct FlagDef {
  std::string_view name;
  std::string_view short_name;
  FlagType type;
  Field field;
  std::string_view help;
  bool hidden = false;
};

// The daemon's flags in the order of definition (and of the help output).
const FlagDef kFlags[] = {
    {"multi-user", "", FlagType::kBool, &Args::multi_user,
     "Enable multi-user mode (per-user profiles)"},
    {"config-dir", "", FlagType::kText, &Args::config_dir,
     "System configuration directory (contains corvad.env)"},
    {"state-dir", "", FlagType::kText, &Args::state_dir, "System internal state directory"},
    {"log-dir", "", FlagType::kText, &Args::log_dir, "Optional directory for log files"},
    {"socket", "", FlagType::kText, &Args::socket,
     "Endpoint to serve REST API (and UI if enabled). Auto when empty: "
     "unix://<rundir>/corvad.sock (single-user), https://localhost:5180 (multi-user). Examples: "
     "https://localhost:5180, http://127.0.0.1:5180, unix:///path/corvad.sock. UI will not work "
     "on unix sockets."},
    {"socket-base-path", "", FlagType::kText, &Args::socket_base_path,
     "Base path for control socket used for API and UI, default empty."},
    {"wg-socket", "", FlagType::kText, &Args::wg_socket,
     "Wireguard socket to use (unix:///<socket-file>, http://localhost:<port>, or "
     "https://localhost:<port>)"},
    {"relay-only", "", FlagType::kBool, &Args::relay_only,
     "Disable direct peer negotiation and use relay paths only"},
    {"quiet", "q", FlagType::kBool, &Args::quiet, "Only print errors"},
    {"verbose", "v", FlagType::kCount, &Args::verbose, "Print more details"},
    {"log-level", "", FlagType::kText, &Args::log_level,
     "Explicit log level (error|warn|info|debug|trace|silly). Overrides --quiet/--verbose when "
     "set."},
    {"log-override", "", FlagType::kTextList, &Args::log_override,
     "Per-logger log level override in LOGGER=LEVEL form. May be repeated or comma-separated."},
    {"controller", "c", FlagType::kText, &Args::controller, "Hostname of the managing controller"},
    {"interface", "i", FlagType::kText, &Args::interface_name, "Overlay network interface name"},
    {"port", "p", FlagType::kUint16, &Args::port,
     "Static port number for overlay UDP packets; use 0 or omit for stable auto-selected port"},
    {"tunnel-mtu", "", FlagType::kInt, &Args::tunnel_mtu,
     "Overlay tunnel MTU also used for TCP MSS clamping"},
    {"disable-firewall", "", FlagType::kBool, &Args::disable_firewall,
     "Disable tunnel firewall filtering and allow all tunnel packets"},
    {"disable-nat", "", FlagType::kBool, &Args::disable_nat,
     "Disable source- and destination-side route NAT"},
    {"l4gw", "", FlagType::kText, &Args::l4gw, "Layer-4 gateway: 'builtin' or URL to external API"},
    {"l4gw-key", "", FlagType::kText, &Args::l4gw_key, "Layer-4 gateway API key"},
    {"l4gw-tls-cert", "", FlagType::kText, &Args::l4gw_tls_cert,
     "PEM path to TLS certificate used by builtin layer-4 gateway for HTTPS termination"},
    {"l4gw-tls-key", "", FlagType::kText, &Args::l4gw_tls_key,
     "PEM path to TLS private key used by builtin layer-4 gateway for HTTPS termination"},
    {"l4gw-host", "", FlagType::kText, &Args::l4gw_host,
     "Hostname for which to automatically provision a builtin layer-4 gateway certificate via "
     "ACME"},
    {"public-ip", "", FlagType::kText, &Args::public_ip,
     "Public IP address of the internet-to-corva gateway (default auto-detect)"},
    {"clean", "x", FlagType::kBool, &Args::clean,
     "Delete internal state stored in the previous run"},
    {"ui", "u", FlagType::kBool, &Args::ui, "Enable the Corvanet Web UI (served on --socket)"},
    {"web-proxy-port", "", FlagType::kUint16, &Args::web_proxy_port,
     "Port number to use for the web proxy"},
    {"web-proxy-cert", "", FlagType::kText, &Args::web_proxy_cert,
     "Path to the web proxy certificate"},
    {"web-proxy-key", "", FlagType::kText, &Args::web_proxy_key, "Path to the web proxy key"},
    {"attached-network", "", FlagType::kTextArray, &Args::attached_network,
     "Network interface name to attach to this node and report to the controller. May be "
     "repeated. Optional name hint, type classification, and inventory scan override: "
     "<ifName>,name=<name>,type=<joined-lan|served-lan|wan|joined-wlan|served-wlan|mobile|vpn|"
     "dmz|host|unknown|other|internet|service>,scan=<default|enabled|disabled> (aliases: "
     "lan=joined-lan, wlan=joined-wlan)"},
    {"inventory-scan", "", FlagType::kText, &Args::inventory_scan,
     "Select inventory scan targets: none disables scanning by default; local-node scans "
     "services on this node; attached-networks discovers devices and services on attached "
     "networks; all enables both. An attached network's scan option overrides only its network "
     "default"},
    {"inventory-scan-ports", "", FlagType::kText, &Args::inventory_scan_ports,
     "Comma-separated baseline TCP ports used for inventory scans allowed by unrestricted or "
     "ranged policies"},
    {"skip-signature-check", "", FlagType::kBool, &Args::skip_signature_check,
     "Don't check signatures for requests from the controller (insecure, for debugging only)"},
    {"product-id", "", FlagType::kText, &Args::product_id,
     "Product ID to discriminate between apt/docker installations (e.g. 'ob-corva-node' vs "
     "'ob-pkg-node')",
     true},
};

constexpr std::string_view kL4gwKeyVariable = "CV_L4GW_KEY";

std::string LongName(const FlagDef& flag) { return "--" + std::string(flag.name); }

std::string OptionNames(const FlagDef& flag) {
  if (flag.short_name.empty()) return LongName(flag);
  return "-" + std::string(flag.short_name) + "," + LongName(flag);
}

std::string VariableName(const FlagDef& flag) {
  std::string name = "CV_";
  for (char c : flag.name) {
    name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

bool WasGiven(const CLI::App& command, std::string_view name) {
  return command.get_option("--" + std::string(name))->count() > 0;
}

template <class T>
T& FieldOf(Args& args, const FlagDef& flag) {
  return args.*std::get<T Args::*>(flag.field);
}

// Applies value as one occurrence of the flag would, through the flag type's own parser; a
// value the type cannot take changes nothing.
void ApplyVariable(Args& args, const FlagDef& flag, const std::string& value) {
  switch (flag.type) {
    case FlagType::kBool:
      if (std::optional<bool> b = ParseBoolWord(value)) FieldOf<bool>(args, flag) = *b;
      return;
    case FlagType::kCount:
    case FlagType::kInt:
      if (int n = 0; CLI::detail::lexical_cast(value, n)) FieldOf<int>(args, flag) = n;
      return;
    case FlagType::kUint16:
      if (std::uint16_t n = 0; CLI::detail::lexical_cast(value, n)) {
        FieldOf<std::uint16_t>(args, flag) = n;
      }
      return;
    case FlagType::kText:
      FieldOf<std::string>(args, flag) = value;
      return;
    case FlagType::kTextList:
      FieldOf<std::vector<std::string>>(args, flag) = CLI::detail::split(value, ',');
      return;
    case FlagType::kTextArray:
      FieldOf<std::vector<std::string>>(args, flag) = {value};
      return;
  }
}

void DefineFlag(CLI::App& command, Args& args, const FlagDef& flag) {
  const std::string names = OptionNames(flag);
  const std::string help(flag.help);
  CLI::Option* option = nullptr;
  switch (flag.type) {
    case FlagType::kBool:
      option = command.add_flag(names, FieldOf<bool>(args, flag), help);
      break;
    case FlagType::kCount:
      option = command.add_flag(names, FieldOf<int>(args, flag), help);
      break;
    case FlagType::kInt:
      option = command.add_option(names, FieldOf<int>(args, flag), help);
      break;
    case FlagType::kUint16:
      option = command.add_option(names, FieldOf<std::uint16_t>(args, flag), help);
      break;
    case FlagType::kText:
      option = command.add_option(names, FieldOf<std::string>(args, flag), help);
      break;
    case FlagType::kTextList:
      option = command.add_option(names, FieldOf<std::vector<std::string>>(args, flag), help)
                   ->delimiter(',')
                   ->allow_extra_args(false);
      break;
    case FlagType::kTextArray:
      option = command.add_option(names, FieldOf<std::vector<std::string>>(args, flag), help)
                   ->allow_extra_args(false);
      break;
  }
  if (flag.type != FlagType::kBool && flag.type != FlagType::kCount) {
    option->capture_default_str();
  }
  if (flag.hidden) option->group("");
}

}  // namespace

const ProcessDefaults& GetProcessDefaults() {
  static const ProcessDefaults defaults = [] {
    return ProcessDefaults{.config_dir = filestore::OsSystemConfigDir(),
                           .state_dir = filestore::OsSystemStateDir()};
  }();
  return defaults;
}

Args NewArgs() {
  const ProcessDefaults& defaults = GetProcessDefaults();
  Args args;
  args.config_dir = defaults.config_dir;
  args.state_dir = defaults.state_dir;
  args.controller = std::string(cryptography::kDefaultServiceHost);
  return args;
}

void DefineCommandFlags(CLI::App& command, Args& args) {
  for (const FlagDef& flag : kFlags) DefineFlag(command, args, flag);
}

void ReadEnv(const CLI::App& command, Args& args) {
  const std::string given_dir = WasGiven(command, "config-dir") ? args.config_dir : "";
  args.env_config_dir = ResolveConfigDirValue(given_dir, GetProcessDefaults().config_dir);
  const std::string file = filestore::JoinPath({args.env_config_dir, kDotEnvFileName});
  if (filestore::FileExists(file)) {
    args.untrusted_env_file = filestore::CheckTrustedPath(file);
    // A file that cannot be read configures nothing, like a missing one.
    if (!args.untrusted_env_file) LoadDotEnvFile(file).IgnoreError();
  }

  for (const FlagDef& flag : kFlags) {
    if (WasGiven(command, flag.name)) continue;
    const char* value = std::getenv(VariableName(flag).c_str());
    if (value == nullptr) continue;
    // An empty port list is a setting of its own: no baseline ports.
    if (*value == '\0' && flag.name != "inventory-scan-ports") continue;
    ApplyVariable(args, flag, value);
  }
  args.l4gw_key_on_command_line = WasGiven(command, "l4gw-key");

  const char* guide = std::getenv("CV_LINK_SETUP_GUIDE");
  args.link_setup_guide = guide != nullptr ? guide : "";
  ::unsetenv(std::string(kL4gwKeyVariable).c_str());
}

}  // namespace cv::config
