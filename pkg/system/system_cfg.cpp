#include "pkg/system/system_cfg.h"

#include "base/json.h"

namespace cv::system {
namespace {

// What a dump shows instead of a configured secret; an unset one stays visibly empty.
constexpr char kMasked[] = "*****";

std::string Masked(const std::string& secret) { return secret.empty() ? "" : kMasked; }

}  // namespace

bool InventoryScanScope::IsValid() const {
  return value_ == kInventoryScanNone || value_ == kInventoryScanLocalNode ||
         value_ == kInventoryScanAttachedNetworks || value_ == kInventoryScanAll;
}

bool InventoryScanScope::IncludesLocalNode() const {
  return value_ == kInventoryScanLocalNode || value_ == kInventoryScanAll;
}

bool InventoryScanScope::IncludesAttachedNetworks() const {
  return value_ == kInventoryScanAttachedNetworks || value_ == kInventoryScanAll;
}

void to_json(base::Json& j, const AttachedNetworkConfig& network) {
  j = base::Json::object();
  j["IfName"] = network.if_name;
  j["Type"] = network.type;
  j["Name"] = network.name;
  j["Scan"] = network.scan ? base::Json(*network.scan) : base::Json(nullptr);
}

void to_json(base::Json& j, const SystemCfg& cfg) {
  j = base::Json::object();
  j["Version"] = cfg.version;
  j["MultiUser"] = cfg.multi_user;
  j["LogLevel"] = cfg.log_level;
  j["LoggerLevels"] = cfg.logger_levels;
  j["LogDir"] = cfg.log_dir;
  j["SystemConfigDir"] = cfg.system_config_dir;
  j["SystemStateDir"] = cfg.system_state_dir;
  j["Controller"] = cfg.controller;
  j["CtrlSocketURL"] = cfg.ctrl_socket_url;
  j["CtrlSocketBasePath"] = cfg.ctrl_socket_base_path;
  j["DefaultCtrlSocketURLs"] = cfg.default_ctrl_socket_urls;
  j["EnableUI"] = cfg.enable_ui;
  j["LinkSetupGuide"] = cfg.link_setup_guide;
  j["Interface"] = cfg.interface_name;
  j["Port"] = cfg.port;
  j["WireguardSocketURL"] = cfg.wireguard_socket_url;
  j["RelayOnly"] = cfg.relay_only;
  j["TunnelMTU"] = cfg.tunnel_mtu;
  j["L4GW"] = cfg.l4gw;
  j["L4GWAPIKey"] = Masked(cfg.l4gw_api_key);
  j["L4GWTLSCertPath"] = cfg.l4gw_tls_cert_path;
  j["L4GWTLSKeyPath"] = cfg.l4gw_tls_key_path;
  j["L4GWHost"] = cfg.l4gw_host;
  j["PublicIP"] = cfg.public_ip;
  j["WebProxyPort"] = cfg.web_proxy_port;
  j["WebProxyCertificatePath"] = cfg.web_proxy_certificate_path;
  j["WebProxyKeyPath"] = cfg.web_proxy_key_path;
  j["SkipSignatureCheck"] = cfg.skip_signature_check;
  j["DisableFirewall"] = cfg.disable_firewall;
  j["DisableNAT"] = cfg.disable_nat;
  j["AttachedNetworks"] = cfg.attached_networks;
  j["InventoryScan"] = cfg.inventory_scan.String();
  j["InventoryScanPorts"] = cfg.inventory_scan_ports;
  j["ProductID"] = cfg.product_id;
}

std::string SystemCfg::LogString() const { return base::Json(*this).dump(); }

}  // namespace cv::system
