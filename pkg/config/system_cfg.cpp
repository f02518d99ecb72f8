// Args::ToSystemCfg: validation of the flag values and assembly of the SystemCfg.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "logging/level.h"
#include "pkg/config/args.h"
#include "pkg/config/endpoints.h"
#include "pkg/filestore/trusted_path.h"
#include "pkg/utils/network_spec.h"

namespace cv::config {
namespace {

constexpr int kMinTunnelMTU = 80;
constexpr int kMaxTunnelMTU = 65535;
constexpr int kIPv6MinimumMTU = 1280;

// A folder whose content configures the daemon must not be open to other local users.
base::Error CheckTrustedFolder(std::string_view what, const std::string& dir) {
  if (dir.empty()) return {};
  if (base::Error err = filestore::CheckTrustedPath(dir)) {
    return base::Errorf("untrusted {} folder {}: {}", what, base::Quote(dir), err);
  }
  return {};
}

base::Result<logging::Level> StartupLogLevel(const Args& args) {
  const std::string_view explicit_level = base::TrimSpace(args.log_level);
  if (!explicit_level.empty()) {
    auto level = logging::ParseLevel(explicit_level);
    if (!level.ok()) return base::Errorf("invalid log level: {}", level.error());
    return *level;
  }
  if (args.verbose >= 3) return logging::kSillyLevel;
  if (args.verbose == 2) return logging::kTraceLevel;
  if (args.verbose == 1) return logging::kDebugLevel;
  return args.quiet ? logging::kErrorLevel : logging::kInfoLevel;
}

base::Result<std::map<std::string, logging::Level>> LoggerLevels(
    const std::vector<std::string>& entries) {
  std::map<std::string, logging::Level> levels;
  for (const std::string& raw : entries) {
    const std::string_view entry = base::TrimSpace(raw);
    if (entry.empty()) continue;
    const std::size_t equals = entry.rfind('=');
    const auto malformed = [&] {
      return base::Errorf("invalid log-override {}: expected LOGGER=LEVEL", base::Quote(entry));
    };
    if (equals == std::string_view::npos || equals == 0 || equals == entry.size() - 1) {
      return malformed();
    }
    const std::string_view name = base::TrimSpace(entry.substr(0, equals));
    const std::string_view level_text = base::TrimSpace(entry.substr(equals + 1));
    if (name.empty() || level_text.empty()) return malformed();
    auto level = logging::ParseLevel(level_text);
    if (!level.ok()) {
      return base::Errorf("invalid log level for logger {}: {}", base::Quote(name), level.error());
    }
    levels[std::string(name)] = *level;
  }
  return levels;
}

base::Result<int> TunnelMTU(int mtu) {
  if (mtu <= 0) return base::Errorf("invalid tunnel MTU {}: must be positive", mtu);
  if (mtu < kMinTunnelMTU) {
    return base::Errorf("invalid tunnel MTU {}: must be at least {}", mtu, kMinTunnelMTU);
  }
  if (mtu > kMaxTunnelMTU) {
    return base::Errorf("invalid tunnel MTU {}: must be at most {}", mtu, kMaxTunnelMTU);
  }
  return mtu;
}

base::Result<std::vector<system::AttachedNetworkConfig>> AttachedNetworks(
    const std::vector<std::string>& entries) {
  std::vector<system::AttachedNetworkConfig> networks;
  std::set<std::string> if_names;
  for (const std::string& entry : entries) {
    auto spec = utils::ParseNetworkSpec(entry, /*allow_type=*/true, /*allow_name=*/true,
                                        /*allow_scan=*/true, /*require_ipv4=*/false,
                                        /*attachment=*/true);
    if (!spec.ok()) {
      return base::Errorf("invalid attached network {}: {}", base::Quote(entry), spec.error());
    }
    if (!if_names.insert(spec->if_name).second) {
      return base::Errorf("duplicate attached network interface {}", base::Quote(spec->if_name));
    }
    networks.push_back(
        {.if_name = spec->if_name, .type = spec->type, .name = spec->name, .scan = spec->scan});
  }
  return networks;
}

base::Result<system::InventoryScanScope> ScanScope(const std::string& value) {
  system::InventoryScanScope scope(value.empty() ? system::kInventoryScanNone : value);
  if (!scope.IsValid()) {
    return base::Errorf(
        "invalid inventory scan scope {}: must be none, local-node, attached-networks, or all",
        base::Quote(value));
  }
  return scope;
}

base::Result<std::vector<std::uint16_t>> ScanPorts(const std::string& value) {
  std::set<std::uint16_t> ports;
  if (base::TrimSpace(value).empty()) return std::vector<std::uint16_t>();
  std::string_view rest = value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = base::TrimSpace(rest.substr(0, comma));
    if (part.empty())
      return base::Errorf("invalid inventory scan port list {}", base::Quote(value));
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), port);
    if (ec != std::errc() || end != part.data() + part.size() || port < 1 || port > 65535) {
      return base::Errorf("invalid inventory scan port {}: must be in 1..65535", base::Quote(part));
    }
    ports.insert(static_cast<std::uint16_t>(port));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return std::vector<std::uint16_t>(ports.begin(), ports.end());
}

}  // namespace

base::Result<ResolvedConfig> Args::ToSystemCfg(std::string_view version) const {
  const ProcessDefaults& defaults = GetProcessDefaults();
  ResolvedConfig resolved;
  system::SystemCfg& cfg = resolved.cfg;
  cfg.system_config_dir = config_dir.empty() ? defaults.config_dir : config_dir;
  cfg.system_state_dir = state_dir.empty() ? defaults.state_dir : state_dir;
  cfg.log_dir = log_dir;

  // Settings planted by another local user must not configure the daemon.
  if (untrusted_env_file) {
    return base::Errorf("untrusted configuration folder {}: {}", base::Quote(env_config_dir),
                        untrusted_env_file);
  }
  CV_RETURN_IF_ERROR(CheckTrustedFolder("configuration", cfg.system_config_dir));
  CV_RETURN_IF_ERROR(CheckTrustedFolder("state", cfg.system_state_dir));
  CV_RETURN_IF_ERROR(CheckTrustedFolder("log", cfg.log_dir));

  if (!socket.empty()) {
    cfg.ctrl_socket_url = socket;
  } else if (multi_user || ui) {
    cfg.ctrl_socket_url = std::string(kDefaultWebEndpoint);
  } else {
    cfg.ctrl_socket_url = DefaultLocalEndpoint();
  }
  CV_RETURN_IF_ERROR(ValidateCtrlSocketURL(cfg.ctrl_socket_url));
  CV_ASSIGN_OR_RETURN(cfg.log_level, StartupLogLevel(*this));
  CV_ASSIGN_OR_RETURN(cfg.logger_levels, LoggerLevels(log_override));
  CV_ASSIGN_OR_RETURN(cfg.tunnel_mtu, TunnelMTU(tunnel_mtu));
  if (cfg.tunnel_mtu < kIPv6MinimumMTU) {
    resolved.warnings.push_back(fmt::format(
        "configured tunnel MTU {} is below the IPv6 minimum MTU {}; IPv6 or dual-stack traffic "
        "may break",
        cfg.tunnel_mtu, kIPv6MinimumMTU));
  }
  CV_ASSIGN_OR_RETURN(cfg.attached_networks, AttachedNetworks(attached_network));
  CV_ASSIGN_OR_RETURN(cfg.inventory_scan, ScanScope(inventory_scan));
  CV_ASSIGN_OR_RETURN(cfg.inventory_scan_ports, ScanPorts(inventory_scan_ports));
  if (l4gw_key_on_command_line) {
    resolved.warnings.push_back(
        "l4gw-key on the command line is visible to other local users; set CV_L4GW_KEY in "
        "corvad.env");
  }

  cfg.version = std::string(version);
  cfg.multi_user = multi_user;
  cfg.controller = controller;
  cfg.ctrl_socket_base_path = socket_base_path;
  cfg.default_ctrl_socket_urls = {DefaultLocalEndpoint(), std::string(kDefaultWebEndpoint)};
  cfg.enable_ui = ui;
  cfg.link_setup_guide = link_setup_guide;
  cfg.interface_name = interface_name;
  cfg.port = port;
  cfg.wireguard_socket_url = wg_socket;
  cfg.relay_only = relay_only;
  cfg.l4gw = l4gw;
  cfg.l4gw_api_key = l4gw_key;
  cfg.l4gw_tls_cert_path = l4gw_tls_cert;
  cfg.l4gw_tls_key_path = l4gw_tls_key;
  cfg.l4gw_host = l4gw_host;
  cfg.public_ip = public_ip;
  cfg.web_proxy_port = web_proxy_port;
  cfg.web_proxy_certificate_path = web_proxy_cert;
  cfg.web_proxy_key_path = web_proxy_key;
  cfg.skip_signature_check = skip_signature_check;
  cfg.disable_firewall = disable_firewall;
  cfg.disable_nat = disable_nat;
  cfg.product_id = product_id;
  return resolved;
}

}  // namespace cv::config
