// Context: what one profile runtime and all its components share for the runtime's life: the
// node's identity (node manifest, identity keys, node certificate), its configuration, where its
// files live, its registration, the service slots through which components reach each other,
// the peer observation store, and the connection and uplink state the local API shows.
//
// Threads: the identity, configuration, paths and the registration reference never change after
// NewContext; the runtime name changes when the profile is renamed. Slots are filled and cleared
// by their owning components and read by any thread (slot.h). Only the runtime's loop sets the
// connection and uplink state; any thread reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/result.h"
#include "logging/logger.h"
#include "pkg/cryptography/keys.h"
#include "pkg/cryptography/x509_key_pair.h"
#include "pkg/filestore/paths.h"
#include "pkg/msg/manifest.h"
#include "pkg/runtime/runshared/records/runtime_info.h"
#include "pkg/runtime/runshared/registration.h"
#include "pkg/runtime/runshared/services/connectivity_service.h"
#include "pkg/runtime/runshared/services/network_inventory_service.h"
#include "pkg/runtime/runshared/services/network_service.h"
#include "pkg/runtime/runshared/services/node_catalog_service.h"
#include "pkg/runtime/runshared/services/peer_observations.h"
#include "pkg/runtime/runshared/services/security_service.h"
#include "pkg/runtime/runshared/services/slot.h"
#include "pkg/runtime/runshared/services/support_service.h"
#include "pkg/runtime/runshared/services/tunnel_service.h"
#include "pkg/system/system_cfg.h"

namespace cv::platstack {
class Stack;
}  // namespace cv::platstack

namespace cv::runshared {

// Declared with the node lifecycle service and the diagnostics records.
class NodeLifecycleService;
class ConntrackDiagnosticsService;
class FirewallDiagnosticsService;
class OutboundNATDiagnosticsService;
class InboundNATDiagnosticsService;
class RouteDiagnosticsService;
class MasqueradingDiagnosticsService;
class DNSDiagnosticsService;

// This runtime's identity and settings, with controller and port resolved. Its name, which a
// rename changes, is the Context's RuntimeName.
struct RuntimeCfg {
  std::string subject;     // the OS user of the profile; empty in single-user mode
  std::string id;          // the profile id; "system" in single-user mode
  std::string controller;  // the controller host
  std::uint16_t port = 0;  // the overlay UDP port; never 0
};

// The diagnostics slots. DNS is filled only between the DNS component's start and stop.
struct DiagnosticsServices {
  Slot<ConntrackDiagnosticsService> conntrack;
  Slot<FirewallDiagnosticsService> firewall;
  Slot<OutboundNATDiagnosticsService> outbound_nat;
  Slot<InboundNATDiagnosticsService> inbound_nat;
  Slot<RouteDiagnosticsService> routes;
  Slot<MasqueradingDiagnosticsService> masquerading;
  Slot<DNSDiagnosticsService> dns;
};

class Context {
 public:
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  ConnectionInfo GetConnectionInfo() const;
  UplinkInfo GetUplinkInfo() const;
  // The runtime's loop only. A state equal to the current one changes nothing, not even the time.
  void SetConnectionState(const ConnectionState& state);
  void SetUplinkState(const UplinkState& state);

  Registration& registration() const { return *registration_; }
  // The runtime name, the instance text of the runtime's loggers; "System" in single-user mode,
  // the profile's name in multi-user mode.
  std::string RuntimeName() const;
  // A renamed profile's runtime takes the new name: loggers made from then on carry it.
  void SetRuntimeName(std::string name);
  // A logger of this runtime: the current runtime name as instance; its records carry the
  // profile's subject (none in single-user mode).
  logging::Logger RuntimeLogger(std::string_view name) const;

  const logging::Logger log;  // "Runtime" with the runtime name given to NewContext as instance
  const system::SystemCfg system_cfg;
  const RuntimeCfg runtime_cfg;
  const msg::Manifest manifest;
  const std::shared_ptr<const cryptography::KeyPair> identity_keys;
  const std::shared_ptr<const cryptography::X509KeyPair> node_certificate;
  const filestore::RuntimePaths paths;

  Slot<NodeCatalogService> node_catalog;
  Slot<SecurityService> security;
  Slot<ConnectivityService> connectivity;
  Slot<TunnelService> tunnel;
  Slot<NetworkInventoryService> network_inventory;
  Slot<NodeLifecycleService> node_lifecycle;
  Slot<SupportService> support;
  // Two views of the one store the context owns.
  const std::shared_ptr<PeerObservationReader> peer_observations;
  const std::shared_ptr<PeerObservationWriter> peer_observation_sink;
  Slot<NetworkService> networks;
  DiagnosticsServices diagnostics;
  // The in-tunnel stack, set by the tunnel component between its start and stop.
  Slot<platstack::Stack> tunnel_stack;

 private:
  struct Parts;
  Context(Parts parts, std::shared_ptr<PeerObservationStore> store);
  friend base::Result<std::shared_ptr<Context>> NewContext(
      const std::string& subject, const std::string& id, const std::string& name,
      const std::string& controller, std::uint16_t port, const system::SystemCfg& cfg,
      const filestore::RuntimePaths& paths);

  std::unique_ptr<Registration> registration_;
  mutable base::Mutex name_mu_;  // guards name_
  std::string name_ GUARDED_BY(name_mu_);
  mutable base::SharedMutex info_mu_;  // guards the two infos
  ConnectionInfo connection_info_ GUARDED_BY(info_mu_);
  UplinkInfo uplink_info_ GUARDED_BY(info_mu_);
};

// Provisions missing identity files from the controller ("provisioning: %w"), loads the node
// manifest ("load manifest: %w"), the identity keys ("load identity keys: %w") and the node
// certificate ("load node certificate: %w"), and picks the overlay port: a non-zero port as
// given, else the first free one from the serial's hash in 20000-59999 ("error finding free UDP
// port: %s"). The registration state is not loaded here.
base::Result<std::shared_ptr<Context>> NewContext(const std::string& subject, const std::string& id,
                                                  const std::string& name,
                                                  const std::string& controller, std::uint16_t port,
                                                  const system::SystemCfg& cfg,
                                                  const filestore::RuntimePaths& paths);

}  // namespace cv::runshared
