// The UAPI set operation: key=value lines applied to the device and its peers, line by line.
#include <fmt/format.h>

#include <optional>

#include "base/mutex.h"
#include "base/netip.h"
#include "base/strings.h"
#include "wireguard/device/device.h"
#include "wireguard/device/uapi_error.h"
#include "wireguard/device/uapi_io.h"
#include "wireguard/device/uapi_text.h"

namespace cv::wireguard::device {
namespace {

// The text form of the placeholder peer in logs: a peer with an all-zero key.
constexpr std::string_view kPlaceholderText = "peer(AAAA…AAAA)";

constexpr std::uint64_t kMaxPort = 65535;
constexpr std::uint64_t kMaxMark = 4294967295u;
constexpr std::uint64_t kMaxKeepaliveSeconds = 65535;

}  // namespace

// The peer block being applied. A placeholder (no peer) validates its lines and changes nothing.
struct Device::IpcSetPeer {
  std::shared_ptr<Peer> peer;
  bool placeholder = false;
  bool created = false;
  bool keepalive_switched_on = false;

  std::string Text() const { return peer ? peer->String() : std::string(kPlaceholderText); }

  void BecomePlaceholder() {
    peer.reset();
    placeholder = true;
  }

  // Ends the block: a peer that this operation made gets its roaming set, and on an up device
  // the peer starts and sends what waits for it.
  void HandlePostConfig(Device& device) {
    if (!peer || placeholder) return;
    if (created) {
      const bool broken_roaming = device.net_.RoamingBroken();
      base::MutexLock endpoint_lock(peer->endpoint.mutex);
      peer->endpoint.disable_roaming = broken_roaming && peer->endpoint.val != nullptr;
    }
    if (device.IsUp()) {
      peer->Start();
      if (keepalive_switched_on) peer->SendKeepalive();
      peer->SendStagedPackets();
    }
  }
};

base::Error Device::IpcSetOperation(ipc::UAPIReader& reader) {
  base::MutexLock ipc_lock(ipc_mutex_);
  IpcSetPeer state;
  bool device_config = true;
  // The connection handler's reader is read line by line rather than ahead, so what follows the
  // set on the connection stays for the handler: the next operation, or after a failure the rest
  // of the request, which the handler skips.
  std::optional<BufferedReader> own_scanner;
  auto* scanner = dynamic_cast<BufferedReader*>(&reader);
  if (!scanner) scanner = &own_scanner.emplace(reader, kUAPIBufferSize, kUAPIMaxLineLength);

  base::Error err = [&]() -> base::Error {
    for (;;) {
      auto line = scanner->ScanLine();
      if (!line.ok()) {
        state.HandlePostConfig(*this);
        if (line.error().Is(ErrEndOfStream)) return {};
        return IpcErrorf(kIpcErrorIO, "failed to read input: {}", line.error());
      }
      if (line->empty()) {
        state.HandlePostConfig(*this);
        return {};
      }
      const std::size_t equals = line->find('=');
      if (equals == std::string_view::npos) {
        return IpcErrorf(kIpcErrorProtocol, "failed to parse line {}", base::Quote(*line));
      }
      const std::string_view key = line->substr(0, equals);
      const std::string_view value = line->substr(equals + 1);

      if (key == "public_key") {
        device_config = false;
        state.HandlePostConfig(*this);
        CV_RETURN_IF_ERROR(HandlePublicKeyLine(state, value));
        continue;
      }
      CV_RETURN_IF_ERROR(device_config ? HandleDeviceLine(key, value)
                                       : HandlePeerLine(state, key, value));
    }
  }();
  if (err) log_.Errorf("{}", err);
  return err;
}

base::Error Device::HandleDeviceLine(std::string_view key, std::string_view value) {
  if (key == "private_key") {
    NoisePrivateKey sk;
    if (base::Error err = sk.FromMaybeZeroHex(value)) {
      return IpcErrorf(kIpcErrorInvalid, "failed to set private_key: {}", err);
    }
    log_.Verbosef("UAPI: Updating private key");
    if (base::Error err = SetPrivateKey(sk)) {
      return IpcErrorf(kIpcErrorInvalid, "failed to set private_key: {}", err);
    }
  } else if (key == "listen_port") {
    auto port = ParseDecimal(value, kMaxPort);
    if (!port.ok()) {
      return IpcErrorf(kIpcErrorInvalid, "failed to parse listen_port: {}", port.error());
    }
    log_.Verbosef("UAPI: Updating listen port");
    SetListenPort(static_cast<std::uint16_t>(*port));
    if (base::Error err = BindUpdate()) {
      return IpcErrorf(kIpcErrorPortInUse, "failed to set listen_port: {}", err);
    }
  } else if (key == "fwmark") {
    auto mark = ParseDecimal(value, kMaxMark);
    if (!mark.ok()) return IpcErrorf(kIpcErrorInvalid, "invalid fwmark: {}", mark.error());
    log_.Verbosef("UAPI: Updating fwmark");
    if (base::Error err = BindSetMark(static_cast<std::uint32_t>(*mark))) {
      return IpcErrorf(kIpcErrorPortInUse, "failed to update fwmark: {}", err);
    }
  } else if (key == "replace_peers") {
    if (value != "true") {
      return IpcErrorf(kIpcErrorInvalid, "failed to set replace_peers, invalid value: {}", value);
    }
    log_.Verbosef("UAPI: Removing all peers");
    RemoveAllPeers();
  } else {
    return IpcErrorf(kIpcErrorInvalid, "invalid UAPI device key: {}", key);
  }
  return {};
}

base::Error Device::HandlePublicKeyLine(IpcSetPeer& state, std::string_view value) {
  state = IpcSetPeer{};
  NoisePublicKey public_key;
  if (base::Error err = public_key.FromHex(value)) {
    return IpcErrorf(kIpcErrorInvalid, "failed to get peer by public key: {}", err);
  }
  {
    base::ReaderLock identity_lock(static_identity_.mutex());
    state.placeholder = static_identity_.public_key().Equals(public_key);
  }
  if (state.placeholder) return {};  // the device's own key: validated, never a peer

  state.peer = LookupPeer(public_key);
  if (state.peer) return {};
  auto created = NewPeer(public_key);
  if (!created.ok()) {
    return IpcErrorf(kIpcErrorInvalid, "failed to create new peer: {}", created.error());
  }
  state.peer = std::move(*created);
  state.created = true;
  log_.Verbosef("{} - UAPI: Created", state.peer->String());
  return {};
}

base::Error Device::HandlePeerLine(IpcSetPeer& state, std::string_view key,
                                   std::string_view value) {
  if (key == "update_only") {
    if (value != "true") {
      return IpcErrorf(kIpcErrorInvalid, "failed to set update only, invalid value: {}", value);
    }
    if (state.created && !state.placeholder) {
      RemovePeer(state.peer->handshake.remote_static);
      state.BecomePlaceholder();
    }
  } else if (key == "remove") {
    if (value != "true") {
      return IpcErrorf(kIpcErrorInvalid, "failed to set remove, invalid value: {}", value);
    }
    if (!state.placeholder) {
      log_.Verbosef("{} - UAPI: Removing", state.Text());
      RemovePeer(state.peer->handshake.remote_static);
    }
    state.BecomePlaceholder();
  } else if (key == "preshared_key") {
    log_.Verbosef("{} - UAPI: Updating preshared key", state.Text());
    NoisePresharedKey psk;
    if (base::Error err = psk.FromHex(value)) {
      return IpcErrorf(kIpcErrorInvalid, "failed to set preshared key: {}", err);
    }
    if (state.peer) {
      base::MutexLock handshake_lock(state.peer->handshake.mutex);
      state.peer->handshake.preshared_key = psk;
    }
  } else if (key == "endpoint") {
    log_.Verbosef("{} - UAPI: Updating endpoint", state.Text());
    std::shared_ptr<conn::Bind> bind = Bind();
    if (!bind) {
      return IpcErrorf(kIpcErrorInvalid, "failed to set endpoint {}: {}", value,
                       base::Error::New("device has no bind"));
    }
    auto endpoint = bind->ParseEndpoint(value);
    if (!endpoint.ok()) {
      return IpcErrorf(kIpcErrorInvalid, "failed to set endpoint {}: {}", value, endpoint.error());
    }
    if (state.peer) {
      const bool broken_roaming = net_.RoamingBroken();
      base::MutexLock endpoint_lock(state.peer->endpoint.mutex);
      state.peer->endpoint.val = std::move(*endpoint);
      if (broken_roaming) state.peer->endpoint.disable_roaming = true;
    }
  } else if (key == "persistent_keepalive_interval") {
    log_.Verbosef("{} - UAPI: Updating persistent keepalive interval", state.Text());
    auto seconds = ParseDecimal(value, kMaxKeepaliveSeconds);
    if (!seconds.ok()) {
      return IpcErrorf(kIpcErrorInvalid, "failed to set persistent keepalive interval: {}",
                       seconds.error());
    }
    if (state.peer) {
      const std::uint32_t old =
          state.peer->persistent_keepalive_interval.exchange(static_cast<std::uint32_t>(*seconds));
      state.keepalive_switched_on = old == 0 && *seconds != 0;
    }
  } else if (key == "replace_allowed_ips") {
    log_.Verbosef("{} - UAPI: Removing all allowedips", state.Text());
    if (value != "true") {
      return IpcErrorf(kIpcErrorInvalid, "failed to replace allowedips, invalid value: {}", value);
    }
    if (!state.placeholder) allowed_ips_.RemoveByPeer(state.peer.get());
  } else if (key == "allowed_ip") {
    const bool add = !value.starts_with('-');
    if (!add) value.remove_prefix(1);
    log_.Verbosef("{} - UAPI: {} allowedip", state.Text(), add ? "Adding" : "Removing");
    // Only address/bits: a netmask in dotted form is no prefix and fails here, never a /0.
    auto prefix = base::ParsePrefix(value);
    if (!prefix.ok()) {
      return IpcErrorf(kIpcErrorInvalid, "failed to set allowed ip: {}", prefix.error());
    }
    if (state.placeholder) return {};
    if (add) {
      allowed_ips_.Insert(prefix->Masked(), state.peer);
    } else {
      allowed_ips_.Remove(prefix->Masked(), state.peer.get());
    }
  } else if (key == "protocol_version") {
    if (value != "1") return IpcErrorf(kIpcErrorInvalid, "invalid protocol version: {}", value);
  } else {
    return IpcErrorf(kIpcErrorInvalid, "invalid UAPI peer key: {}", key);
  }
  return {};
}

}  // namespace cv::wireguard::device
