#include "pkg/runtime/component/wireguard/relay_client.h"

#include <string>
#include <utility>
#include <vector>

#include "pkg/relay/relay_client.h"

namespace cv::component::wireguard {
namespace {

class RelayClientAdapter final : public datapath::RelayClient {
 public:
  explicit RelayClientAdapter(std::unique_ptr<relay::RelayClient> client)
      : client_(std::move(client)) {}
  ~RelayClientAdapter() override { client_->Close(); }

  base::Error SetTopology(const relay::Topology& topology) override {
    return client_->SetTopology(topology);
  }
  base::Error SetPeerRelayServers(const std::string& peer_serial,
                                  const std::vector<std::string>& hostnames) override {
    return client_->SetPeerRelayServers(peer_serial, hostnames);
  }
  std::unique_ptr<datapath::RelayConn> AcquirePeerConn(
      const std::string& peer_serial, transport::PacketBatchReceiver receiver) override {
    return datapath::WrapRelayPeerConn(client_->AcquirePeerConn(peer_serial, std::move(receiver)));
  }
  base::Error Close() override {
    client_->Close();
    return {};
  }

 private:
  const std::unique_ptr<relay::RelayClient> client_;
};

}  // namespace

base::Result<std::shared_ptr<datapath::RelayClient>> NewRelayClient(
    datapath::RelayClientConfig config) {
  relay::Config relay_config;
  relay_config.identity = std::move(config.identity);
  relay_config.topology = std::move(config.topology);
  relay_config.tunnel_mtu = config.tunnel_mtu;
  relay_config.on_selected_servers_changed = std::move(config.on_selected_servers_changed);
  relay_config.on_selected_path_availability_changed =
      std::move(config.on_selected_path_availability_changed);
  return std::shared_ptr<datapath::RelayClient>(
      std::make_shared<RelayClientAdapter>(relay::NewRelayClient(std::move(relay_config))));
}

}  // namespace cv::component::wireguard
