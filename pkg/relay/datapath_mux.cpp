#include "pkg/relay/datapath_mux.h"

#include <utility>

#include "base/mutex.h"

namespace cv::relay {

PeerConn::PeerConn(std::shared_ptr<DatapathMux> mux, std::shared_ptr<PeerEntry> entry,
                   std::uintptr_t receiver_id)
    : mux_(std::move(mux)), entry_(std::move(entry)), receiver_id_(receiver_id) {}

PeerConn::~PeerConn() { Close().IgnoreError(); }  // Close never fails

std::pair<std::size_t, base::Error> PeerConn::WriteBatch(
    std::span<const std::span<const std::uint8_t>> packets) {
  return mux_->WriteRelayBatch(packets, *entry_->node_address);
}

transport::ActivePathInfo PeerConn::ActivePathInfo() const { return mux_->ActivePath(); }

base::Error PeerConn::Close() {
  if (closed_.exchange(true)) return {};
  mux_->ReleasePeerConn(entry_, receiver_id_);
  return {};
}

std::shared_ptr<DatapathMux> NewDatapathMux(logging::Logger log) {
  return std::make_shared<DatapathMux>(std::move(log));
}

std::unique_ptr<PeerConn> DatapathMux::AcquirePeerConn(const std::string& serial,
                                                       transport::PacketBatchReceiver receiver) {
  if (serial.empty()) return nullptr;
  auto address = std::make_shared<const NodeAddress>(NodeAddressFromSerial(serial));
  std::shared_ptr<PeerEntry> entry;
  {
    base::MutexLock lock(mu_);
    auto it = peer_conn_by_id_.find(serial);
    if (it == peer_conn_by_id_.end()) {
      entry = std::make_shared<PeerEntry>();
      entry->peer_id = serial;
      entry->node_address = address;
      peer_conn_by_id_.emplace(serial, entry);
      peer_conn_by_address_.emplace(*address, entry);
    } else {
      entry = it->second;
    }
    ++entry->handles;
    base::MutexLock receiver_lock(entry->mu);
    entry->packet_handler = receiver;  // the last call wins
  }
  return std::make_unique<PeerConn>(shared_from_this(), std::move(entry), receiver.Identity());
}

void DatapathMux::ReleasePeerConn(const std::shared_ptr<PeerEntry>& entry,
                                  std::uintptr_t receiver_id) {
  base::MutexLock lock(mu_);
  {
    base::MutexLock receiver_lock(entry->mu);
    if (receiver_id != 0 && entry->packet_handler.Identity() == receiver_id) {
      entry->packet_handler = {};
    }
  }
  if (--entry->handles > 0) return;
  auto it = peer_conn_by_id_.find(entry->peer_id);
  if (it == peer_conn_by_id_.end() || it->second != entry) return;
  peer_conn_by_id_.erase(it);
  peer_conn_by_address_.erase(*entry->node_address);
}

void DatapathMux::SetSelectedConns(SelectedConns conns) {
  selected_conns_.store(std::make_shared<const SelectedConns>(std::move(conns)));
}

std::shared_ptr<const SelectedConns> DatapathMux::SelectedConnsSnapshot() const {
  std::shared_ptr<const SelectedConns> conns = selected_conns_.load();
  if (conns == nullptr) {
    static const auto empty = std::make_shared<const SelectedConns>();
    return empty;
  }
  return conns;
}

std::pair<std::size_t, base::Error> DatapathMux::WriteRelayBatch(
    std::span<const std::span<const std::uint8_t>> packets, const NodeAddress& destination) {
  const std::shared_ptr<const SelectedConns> conns = SelectedConnsSnapshot();
  if (conns->empty()) return {0, transport::ErrNoRelayPath};
  std::size_t sent = 0;
  for (std::span<const std::uint8_t> packet : packets) {
    base::Error last = transport::ErrNoRelayPath;
    bool done = false;
    for (const std::shared_ptr<DatagramConn>& conn : *conns) {
      if (conn == nullptr) continue;
      base::Result<std::size_t> result = conn->WriteToNode(packet, destination);
      if (result.ok()) {
        done = true;
        break;
      }
      last = result.error();
    }
    if (!done) return {sent, last};
    ++sent;
  }
  return {sent, base::Error()};
}

transport::ActivePathInfo DatapathMux::ActivePath() const {
  for (const std::shared_ptr<DatagramConn>& conn : *SelectedConnsSnapshot()) {
    if (conn != nullptr && conn->IsUp()) {
      return {std::string(transport::kActivePathRelay), conn->Server()};
    }
  }
  return {std::string(transport::kActivePathNone), ""};
}

void DatapathMux::HandleInboundPacket(transport::RoutedPacket packet) {
  const NodeAddress* address = RelayNodeAddressFromNetAddr(packet.addr.get());
  if (address == nullptr) return;  // the packet releases itself
  std::shared_ptr<PeerEntry> entry;
  {
    base::ReaderLock lock(mu_);
    auto it = peer_conn_by_address_.find(*address);
    if (it == peer_conn_by_address_.end()) return;
    entry = it->second;
  }
  transport::PacketBatchReceiver receiver;
  {
    base::ReaderLock lock(entry->mu);
    receiver = entry->packet_handler;
  }
  if (!receiver) return;
  // The peer's own address object: the connection's lives only as long as the call.
  transport::RoutedPacket batch[1] = {{std::move(packet.packet), entry->node_address}};
  receiver(batch).IgnoreError();  // the receiver owns the packet; its error is not looked at
}

void DatapathMux::Close() {
  base::MutexLock lock(mu_);
  selected_conns_.store(std::make_shared<const SelectedConns>());
  peer_conn_by_id_.clear();
  peer_conn_by_address_.clear();
}

std::size_t DatapathMux::PeerCount() const {
  base::ReaderLock lock(mu_);
  return peer_conn_by_id_.size();
}

}  // namespace cv::relay
