#include "pkg/datapath/relay_client.h"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "pkg/relay/datapath_mux.h"

namespace cv::datapath {
namespace {

class WrappedRelayConn final : public RelayConn {
 public:
  explicit WrappedRelayConn(std::unique_ptr<relay::PeerConn> conn) : conn_(std::move(conn)) {}
  std::pair<std::size_t, base::Error> WriteBatch(
      std::span<const std::span<const std::uint8_t>> packets) override {
    return conn_->WriteBatch(packets);
  }
  transport::ActivePathInfo ActivePathInfo() const override { return conn_->ActivePathInfo(); }
  base::Error Close() override { return conn_->Close(); }

 private:
  const std::unique_ptr<relay::PeerConn> conn_;
};

}  // namespace

std::unique_ptr<RelayConn> WrapRelayPeerConn(std::unique_ptr<relay::PeerConn> conn) {
  if (!conn) return nullptr;
  return std::make_unique<WrappedRelayConn>(std::move(conn));
}

}  // namespace cv::datapath
