// The UAPI connection handler and the get operation.
#include <fmt/format.h>

#include <cstdint>

#include "base/mutex.h"
#include "base/strings.h"
#include "wireguard/device/device.h"
#include "wireguard/device/uapi_error.h"
#include "wireguard/device/uapi_io.h"
#include "wireguard/device/uapi_text.h"

namespace cv::wireguard::device {
namespace {

// Reads up to and including the blank line that ends a request; false when the stream ends or
// fails first.
bool SkipRestOfRequest(BufferedReader& reader) {
  for (;;) {
    auto line = reader.ReadLine();
    if (!line.ok()) return false;
    if (*line == "\n" || *line == "\r\n") return true;
  }
}

}  // namespace

void Device::IpcHandle(std::shared_ptr<ipc::UAPIConn> conn) {
  BufferedReader reader(*conn, kUAPIBufferSize, kUAPIMaxLineLength);
  BufferedWriter writer(*conn, kUAPIBufferSize);
  for (;;) {
    auto line = reader.ReadLine();
    if (!line.ok()) break;

    base::Error status;
    bool is_set = false;
    if (*line == "get=1\n") {
      auto next = reader.ReadByte();
      if (!next.ok()) break;
      if (*next != '\n') {
        status = IpcErrorf(kIpcErrorInvalid, "trailing character in UAPI get: {}",
                           base::QuoteByte(*next));
      } else {
        status = IpcGetOperation(writer);
      }
    } else if (*line == "set=1\n") {
      is_set = true;
      status = IpcSetOperation(reader);
    } else {
      std::string_view text = *line;
      text.remove_suffix(1);  // the "\n"
      log_.Errorf("invalid UAPI operation: {}", RedactUAPILine(text));
      break;
    }

    if (status) {
      if (!status.As<IPCError>()) {
        status = IpcErrorf(kIpcErrorUnknown, "other UAPI error: {}", status);
      }
      log_.Errorf("{}", status);
      if (writer.Write(fmt::format("errno={}\n\n", IpcErrorCode(status)))) break;
    } else if (writer.Write("errno=0\n\n")) {
      break;
    }
    if (writer.Flush()) break;
    // A failed set stops at its bad line; the rest of its request is not taken for operations
    // (it would close the connection and put its keys into the log). The answer is out first,
    // so a client that waits for it before sending the blank line gets it.
    if (is_set && status && !SkipRestOfRequest(reader)) break;
  }
  conn->Close();
}

base::Error Device::IpcGetOperation(ipc::UAPIWriter& writer) {
  base::ReaderLock ipc_lock(ipc_mutex_);
  GetBufferPool::Lease buffer = GetBufferPool::Shared().Get();
  {
    // The engine's lock order: identity, peer table, net, then a peer's locks.
    base::ReaderLock identity_lock(static_identity_.mutex());
    base::ReaderLock peers_lock(peers_.mutex());
    base::ReaderLock net_lock(net_.mutex());

    if (!static_identity_.private_key().IsZero()) {
      buffer->AppendKeyLine("private_key", static_identity_.private_key());
    }
    if (net_.port() != 0) buffer->AppendFormat("listen_port={}\n", net_.port());
    if (net_.fwmark() != 0) buffer->AppendFormat("fwmark={}\n", net_.fwmark());

    for (const auto& [public_key, peer] : peers_.entries()) {
      {
        base::ReaderLock handshake_lock(peer->handshake.mutex);
        buffer->AppendKeyLine("public_key", peer->handshake.remote_static);
        buffer->AppendKeyLine("preshared_key", peer->handshake.preshared_key);
      }
      buffer->Append("protocol_version=1\n");
      {
        base::MutexLock endpoint_lock(peer->endpoint.mutex);
        if (peer->endpoint.val) {
          buffer->AppendFormat("endpoint={}\n", peer->endpoint.val->DstToString());
        }
      }
      constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
      const std::int64_t nano = peer->last_handshake_nano.load();
      buffer->AppendFormat("last_handshake_time_sec={}\n", nano / kNanosPerSecond);
      buffer->AppendFormat("last_handshake_time_nsec={}\n", nano % kNanosPerSecond);
      buffer->AppendFormat("tx_bytes={}\n", peer->tx_bytes.load());
      buffer->AppendFormat("rx_bytes={}\n", peer->rx_bytes.load());
      buffer->AppendFormat("persistent_keepalive_interval={}\n",
                           peer->persistent_keepalive_interval.load());
      allowed_ips_.EntriesForPeer(peer.get(), [&buffer](const base::Prefix& prefix) {
        buffer->AppendFormat("allowed_ip={}\n", prefix);
        return true;
      });
    }
  }
  if (base::Error err = writer.Write(buffer->bytes())) {
    return IpcErrorf(kIpcErrorIO, "failed to write output: {}", err);
  }
  return {};
}

base::Result<std::string> Device::IpcGet() {
  StringWriter writer;
  CV_RETURN_IF_ERROR(IpcGetOperation(writer));
  return std::move(writer.text());
}

base::Error Device::IpcSet(std::string_view text) {
  StringReader reader(text);
  return IpcSetOperation(reader);
}

}  // namespace cv::wireguard::device
