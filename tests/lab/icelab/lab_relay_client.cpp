#include "tests/lab/icelab/lab_relay_client.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "pkg/relay/conn.h"
#include "pkg/relay/connection_manager.h"
#include "pkg/relay/datapath_mux.h"
#include "pkg/relay/packet_pool.h"

namespace cv::icelab {
namespace {

class LabRelayClient : public datapath::RelayClient {
 public:
  LabRelayClient(const std::string& server, datapath::RelayClientConfig config)
      : server_(server),
        mux_(relay::NewDatapathMux(logging::NewInstanceLogger("Relay", "Datapath"))),
        manager_(
            config.identity, [](relay::ConnConfig c) { return relay::NewConn(std::move(c)); },
            relay::NewInboundPacketPool(transport::PacketBufferSizeForTunnelMTU(config.tunnel_mtu)),
            logging::NewInstanceLogger("Relay", "Client"),
            [notify = config.on_selected_path_availability_changed](const std::string&, bool up) {
              if (notify) notify(up);
            },
            [mux = mux_](const std::string&, transport::RoutedPacket packet) {
              mux->HandleInboundPacket(std::move(packet));
            },
            /*start_report_loop=*/false) {}

  base::Error Start(const std::string& serial) {
    CV_RETURN_IF_ERROR(manager_.SetOwnerServers(serial, {server_}));
    const std::vector<std::shared_ptr<relay::Conn>> conns = manager_.ConnsForServers({server_});
    mux_->SetSelectedConns(relay::SelectedConns(conns.begin(), conns.end()));
    return {};
  }

  base::Error SetTopology(const relay::Topology&) override { return {}; }
  base::Error SetPeerRelayServers(const std::string&, const std::vector<std::string>&) override {
    return {};
  }
  std::unique_ptr<datapath::RelayConn> AcquirePeerConn(
      const std::string& peer_serial, transport::PacketBatchReceiver receiver) override {
    return datapath::WrapRelayPeerConn(mux_->AcquirePeerConn(peer_serial, std::move(receiver)));
  }
  base::Error Close() override {
    mux_->Close();
    manager_.Close();
    return {};
  }

 private:
  const std::string server_;
  const std::shared_ptr<relay::DatapathMux> mux_;
  relay::ConnectionManager manager_;
};

}  // namespace

base::Result<std::shared_ptr<datapath::RelayClient>> NewLabRelayClient(
    const std::string& server, datapath::RelayClientConfig config) {
  const std::string serial = config.identity.serial;
  auto client = std::make_shared<LabRelayClient>(server, std::move(config));
  CV_RETURN_IF_ERROR(client->Start(serial));
  return std::shared_ptr<datapath::RelayClient>(std::move(client));
}

}  // namespace cv::icelab
