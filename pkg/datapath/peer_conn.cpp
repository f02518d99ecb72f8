#include "pkg/datapath/peer_conn.h"

#include <cerrno>

#include "base/io_errors.h"
#include "pkg/datapath/transport.h"
#include "pkg/ice/net_conn.h"
#include "pkg/transport/errors.h"

namespace cv::datapath {

bool IsDirectRelayFallbackError(const base::Error& err) {
  if (!err) return false;
  if (err.Is(transport::ErrNoDirectPath) || err.Is(transport::ErrNotOpen) ||
      err.Is(base::ErrNetClosed)) {
    return true;
  }
  if (const auto* socket = err.As<ice::SocketErrno>()) {
    const int e = socket->error_number();
    return e == EHOSTUNREACH || e == ENETUNREACH || e == EADDRNOTAVAIL;
  }
  return false;
}

bool BasePeerConn::RelayHasPath() const {
  return relay_ && relay_->ActivePathInfo().kind == transport::kActivePathRelay;
}

std::pair<std::size_t, base::Error> BasePeerConn::WriteBatch(
    std::span<const std::span<const std::uint8_t>> packets) {
  if (closed_.load()) return {0, transport::ErrNoRelayPath};
  if (prefer_relay_.load() && RelayHasPath()) return relay_->WriteBatch(packets);
  if (direct_) {
    auto [sent, err] = direct_->WriteBatch(packets);
    if (!err) return {sent, err};
    if (sent > 0 || !IsDirectRelayFallbackError(err)) return {sent, err};
  }
  if (relay_) return relay_->WriteBatch(packets);
  return {0, transport::ErrNoRelayPath};
}

std::pair<bool, ice::CandidateType> BasePeerConn::GetStatus() const {
  if (closed_.load()) return {false, 0};
  if (prefer_relay_.load() && RelayHasPath()) return {true, ice::kCandidateTypeRelay};
  if (direct_) {
    auto [connected, type] = direct_->GetStatus();
    if (connected) return {true, type};
  }
  if (RelayHasPath()) return {true, ice::kCandidateTypeRelay};
  return {false, 0};
}

transport::ActivePathInfo BasePeerConn::ActivePathInfo() const {
  const transport::ActivePathInfo none{std::string(transport::kActivePathNone), ""};
  if (closed_.load()) return none;
  if (prefer_relay_.load() && relay_) {
    transport::ActivePathInfo info = relay_->ActivePathInfo();
    if (info.kind == transport::kActivePathRelay) return info;
  }
  if (direct_) {
    transport::ActivePathInfo info = direct_->ActivePathInfo();
    if (info.kind == transport::kActivePathDirect) return info;
  }
  if (relay_) return relay_->ActivePathInfo();
  return none;
}

void BasePeerConn::PreferRelay(const std::string&) {
  if (!closed_.load()) prefer_relay_.store(true);
}

base::Error BasePeerConn::Close() {
  std::call_once(close_once_, [this] {
    closed_.store(true);
    // Closing reports nothing: the peer is gone either way.
    if (direct_) direct_->Close().IgnoreError();
    if (relay_) relay_->Close().IgnoreError();
  });
  return {};
}

void DirectPeerConn::AddRemoteCandidate(std::shared_ptr<ice::Candidate> candidate) {
  if (!closed_.load()) direct_->AddRemoteCandidate(std::move(candidate));
}

void DirectPeerConn::Start(const ice::AuthConfig& auth) {
  if (closed_.load()) return;
  prefer_relay_.store(false);
  direct_->Start(auth);
}

void DirectPeerConn::Stop() {
  if (!closed_.load()) direct_->Stop();
}

void DirectPeerConn::UpdateName(const std::string& name) {
  if (!name.empty()) direct_->UpdateName(name);
}

base::Result<std::shared_ptr<PeerConn>> NewPeerConn(const PeerConnConfig& config) {
  const auto& transport = config.transport;
  if (!transport || !transport->IsOpen()) return transport::ErrNotOpen;
  std::unique_ptr<RelayConn> relay = transport->AcquireRelayPeerConn(
      config.dial_config.auth.peer_serial, config.dial_config.packet_receiver);
  if (transport->IsRelayOnly()) {
    return std::shared_ptr<PeerConn>(std::make_shared<BasePeerConn>(nullptr, std::move(relay)));
  }
  auto direct = transport->DialDirect(config.dial_config);
  if (!direct.ok()) {
    if (relay) relay->Close().IgnoreError();  // the dial error is what the caller needs
    return direct.error();
  }
  return std::shared_ptr<PeerConn>(
      std::make_shared<DirectPeerConn>(std::move(direct).value(), std::move(relay)));
}

}  // namespace cv::datapath
