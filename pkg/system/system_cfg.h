// SystemCfg: the daemon's resolved configuration, filled once at start by the configuration
// reader and then copied by value into every part that needs it. Whenever the record is logged
// or dumped, the layer-4 gateway's API key is masked.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/level.h"

namespace cv::system {

// Which networks inventory scans cover by default: "none", "local-node", "attached-networks"
// or "all".
class InventoryScanScope {
 public:
  InventoryScanScope() = default;
  explicit InventoryScanScope(std::string_view value) : value_(value) {}

  bool IsValid() const;
  bool IncludesLocalNode() const;
  bool IncludesAttachedNetworks() const;
  const std::string& String() const { return value_; }

  friend bool operator==(const InventoryScanScope&, const InventoryScanScope&) = default;

 private:
  std::string value_;
};

inline constexpr std::string_view kInventoryScanNone = "none";
inline constexpr std::string_view kInventoryScanLocalNode = "local-node";
inline constexpr std::string_view kInventoryScanAttachedNetworks = "attached-networks";
inline constexpr std::string_view kInventoryScanAll = "all";

// One network attached at start, from a network specification in attachment mode.
struct AttachedNetworkConfig {
  std::string if_name;
  std::string type;          // the normalised network type
  std::string name;          // the name hint
  std::optional<bool> scan;  // none: follow the default scope

  friend bool operator==(const AttachedNetworkConfig&, const AttachedNetworkConfig&) = default;
};

// Each field's comment names the setting that fills it.
struct SystemCfg {
  std::string version;                                  // the build stamp
  bool multi_user = false;                              // multi-user
  logging::Level log_level;                             // log-level, quiet, verbose
  std::map<std::string, logging::Level> logger_levels;  // log-override
  std::string log_dir;                                  // log-dir; empty: no log files
  std::string system_config_dir;                        // config-dir
  std::string system_state_dir;                         // state-dir
  std::string controller;                               // controller
  std::string ctrl_socket_url;                          // socket: a "unix", "http" or "https" URL
  std::string ctrl_socket_base_path;                    // socket-base-path
  std::vector<std::string> default_ctrl_socket_urls;    // the unix socket, then the https one
  bool enable_ui = false;                               // ui
  std::string link_setup_guide;                         // CV_LINK_SETUP_GUIDE
  std::string interface_name;                           // interface
  std::uint16_t port = 0;                               // port; 0: derived from the node serial
  std::string wireguard_socket_url;                     // wg-socket
  bool relay_only = false;                              // relay-only
  int tunnel_mtu = 0;                                   // tunnel-mtu
  std::string l4gw;                        // l4gw: "builtin" or the URL of an external API
  std::string l4gw_api_key;                // l4gw-key; a secret
  std::string l4gw_tls_cert_path;          // l4gw-tls-cert
  std::string l4gw_tls_key_path;           // l4gw-tls-key
  std::string l4gw_host;                   // l4gw-host
  std::string public_ip;                   // public-ip; empty: detect
  std::uint16_t web_proxy_port = 0;        // web-proxy-port; 0: no web proxy
  std::string web_proxy_certificate_path;  // web-proxy-cert
  std::string web_proxy_key_path;          // web-proxy-key
  bool skip_signature_check = false;       // skip-signature-check
  bool disable_firewall = false;           // disable-firewall
  bool disable_nat = false;                // disable-nat
  std::vector<AttachedNetworkConfig> attached_networks;  // attached-network
  InventoryScanScope inventory_scan;                     // inventory-scan
  std::vector<std::uint16_t> inventory_scan_ports;       // inventory-scan-ports
  std::string product_id;                                // product-id

  // The record for logs: its JSON form.
  std::string LogString() const;
};

// The dump form: the record's field names in PascalCase ("Version", "L4GWAPIKey", ...) as keys,
// with L4GWAPIKey masked.
void to_json(nlohmann::ordered_json& j, const SystemCfg& cfg);
void to_json(nlohmann::ordered_json& j, const AttachedNetworkConfig& network);

}  // namespace cv::system

// Formats as LogString(), so a configuration written with "{}" never shows the API key.
template <>
struct fmt::formatter<cv::system::SystemCfg> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const cv::system::SystemCfg& cfg, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(cfg.LogString(), ctx);
  }
};
