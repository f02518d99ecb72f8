#include "pkg/relay/relay_client.h"

#include <utility>

#include "pkg/relay/conn.h"
#include "pkg/relay/packet_pool.h"
#include "pkg/relay/probe.h"

namespace cv::relay {

std::size_t InboundBufferSizeForTunnelMTU(int tunnel_mtu) {
  constexpr int kDataMessageOverhead = 32;  // 16-byte header, 16-byte tag
  return transport::PacketBufferSizeForTunnelMTU(tunnel_mtu + kDataMessageOverhead);
}

RelayClient::~RelayClient() { Close(); }

base::Error RelayClient::SetTopology(const Topology& topology) {
  return orchestrator_->SetTopology(topology);
}

base::Error RelayClient::SetPeerRelayServers(const std::string& peer_serial,
                                             const std::vector<std::string>& hostnames) {
  return orchestrator_->SetPeerRelayServers(peer_serial, hostnames);
}

std::unique_ptr<PeerConn> RelayClient::AcquirePeerConn(const std::string& peer_serial,
                                                       transport::PacketBatchReceiver receiver) {
  return datapath_mux_->AcquirePeerConn(peer_serial, std::move(receiver));
}

void RelayClient::Close() {
  cancel_probes_();
  orchestrator_->Close();
  connection_manager_->Close();
  datapath_mux_->Close();
}

std::unique_ptr<RelayClient> NewRelayClient(Config config) {
  return NewRelayClientWithDeps(std::move(config), RelayClientDeps{});
}

std::unique_ptr<RelayClient> NewRelayClientWithDeps(Config config, RelayClientDeps deps) {
  std::unique_ptr<RelayClient> client(new RelayClient());
  client->timings_ = config.timings.WithDefaults();
  client->thresholds_ = config.thresholds.WithDefaults();
  if (!deps.connect) deps.connect = [](ConnConfig c) { return NewConn(std::move(c)); };
  if (!deps.probe_regions) {
    deps.probe_regions = [timeout = client->timings_.probe_request_timeout](
                             const base::Context& ctx, const std::string& serial,
                             const std::shared_ptr<const cryptography::TLSCertificate>& cert,
                             const std::string& user_agent, const Regions& regions) {
      return ProbeRegions(ctx, transport::IdentityConfig{serial, cert, user_agent}, regions,
                          timeout);
    };
  }
  if (!deps.clock) deps.clock = base::SystemClock();
  const logging::Logger log = deps.log ? *deps.log : logging::NewInstanceLogger("Relay", "");

  client->inbound_buffer_size_ = InboundBufferSizeForTunnelMTU(config.tunnel_mtu);
  client->connection_manager_ = std::make_shared<ConnectionManager>(
      config.identity, deps.connect, NewInboundPacketPool(client->inbound_buffer_size_), log,
      nullptr, nullptr);

  // Every probe run derives from this context, so Close need not wait for one to end.
  auto [probe_context, cancel_probes] = base::WithCancel(base::Background());
  client->cancel_probes_ = std::move(cancel_probes);
  RegionSelectorConfig selector;
  selector.log = log;
  selector.identity = config.identity;
  selector.probe_regions = std::move(deps.probe_regions);
  selector.thresholds = client->thresholds_;
  selector.probe_timeout = client->timings_.probe_timeout;
  selector.clock = deps.clock;
  selector.context = probe_context;

  client->datapath_mux_ = NewDatapathMux(log);

  OrchestratorConfig orchestrator;
  orchestrator.log = log;
  orchestrator.serial = config.identity.serial;
  orchestrator.timings = client->timings_;
  orchestrator.on_selected_servers_changed = std::move(config.on_selected_servers_changed);
  orchestrator.on_selected_path_availability_changed =
      std::move(config.on_selected_path_availability_changed);
  orchestrator.regions = config.topology.regions;
  orchestrator.region_selector = std::make_shared<DefaultRegionSelector>(std::move(selector));
  orchestrator.connection_manager = client->connection_manager_;
  orchestrator.datapath_mux = client->datapath_mux_;
  orchestrator.clock = deps.clock;
  // Started only once the connection manager reports to it: a connection that came up before
  // would leave the path unavailable.
  orchestrator.start = false;
  client->orchestrator_ = NewOrchestrator(std::move(orchestrator));

  std::weak_ptr<Orchestrator> weak_orchestrator = client->orchestrator_;
  client->connection_manager_->SetCallbacks(
      [weak_orchestrator](const std::string& hostname, bool up) {
        if (auto o = weak_orchestrator.lock()) o->HandleServerStateChanged(hostname, up);
      },
      [mux = client->datapath_mux_](const std::string&, transport::RoutedPacket packet) {
        mux->HandleInboundPacket(std::move(packet));
      });
  if (!deps.dont_start) client->orchestrator_->Start();
  return client;
}

}  // namespace cv::relay
