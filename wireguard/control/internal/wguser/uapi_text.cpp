#include "wireguard/control/internal/wguser/uapi_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

#include "base/strings.h"

namespace cv::wireguard::wguser {
namespace {

void AppendHexKey(std::string& out, std::string_view key_name, const wgtypes::Key& key) {
  out.append(key_name);
  out.push_back('=');
  out += base::HexLower(key.bytes());
  out.push_back('\n');
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Builds the Device from reply lines; the first error stops all later parsing.
struct DeviceParser {
  wgtypes::Device device;
  base::Error err;
  bool parse_peers = false;
  std::int64_t hs_sec = 0;
  std::int64_t hs_nano = 0;

  // The value's text is left out of errors: it may be a private key.
  void Fail(std::string_view key, std::string_view why) {
    err = base::Errorf("wguser: invalid {} value: {}", key, why);
  }

  template <class Int>
  Int ParseInt(std::string_view key, std::string_view value) {
    Int number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size()) Fail(key, "not a decimal number");
    return number;
  }

  wgtypes::Key ParseKey(std::string_view key, std::string_view value) {
    wgtypes::Key parsed;
    if (value.size() != 2 * wgtypes::kKeyLen) {
      Fail(key, "not 64 hexadecimal digits");
      return parsed;
    }
    for (std::size_t i = 0; i < wgtypes::kKeyLen; ++i) {
      const int high = HexDigit(value[2 * i]);
      const int low = HexDigit(value[2 * i + 1]);
      if (high < 0 || low < 0) {
        Fail(key, "not 64 hexadecimal digits");
        return wgtypes::Key();
      }
      parsed.bytes()[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return parsed;
  }

  void Parse(std::string_view key, std::string_view value) {
    if (err) return;
    if (key == "errno") {
      const auto errno_value = ParseInt<std::int64_t>(key, value);
      if (!err && errno_value != 0) {
        err = base::Errorf("read: {}", base::Errorf("wguser: errno={}", errno_value));
      }
      return;
    }
    if (key == "public_key") {
      parse_peers = true;
      wgtypes::Peer peer;
      peer.public_key = ParseKey(key, value);
      device.peers.push_back(std::move(peer));
      hs_sec = hs_nano = 0;
      return;
    }
    if (!parse_peers) {
      if (key == "private_key") {
        device.private_key = ParseKey(key, value);
      } else if (key == "listen_port") {
        device.listen_port = ParseInt<int>(key, value);
      } else if (key == "fwmark") {
        device.firewall_mark = ParseInt<int>(key, value);
      }
      return;
    }
    wgtypes::Peer& peer = device.peers.back();
    if (key == "preshared_key") {
      peer.preshared_key = ParseKey(key, value);
    } else if (key == "endpoint") {
      auto endpoint = base::ParseAddrPort(value);
      if (!endpoint.ok()) {
        err = base::Errorf("wguser: invalid endpoint {}: {}", base::Quote(value), endpoint.error());
        return;
      }
      peer.endpoint = *endpoint;
    } else if (key == "last_handshake_time_sec") {
      hs_sec = ParseInt<std::int64_t>(key, value);
    } else if (key == "last_handshake_time_nsec") {
      hs_nano = ParseInt<std::int64_t>(key, value);
      // Both zero means no handshake; a handshake on a whole second has zero nanoseconds.
      if (!err && hs_sec >= 0 && hs_nano >= 0 && (hs_sec > 0 || hs_nano > 0)) {
        peer.last_handshake_time = base::Time::FromUnix(hs_sec, hs_nano).Local();
      }
    } else if (key == "tx_bytes") {
      peer.transmit_bytes = ParseInt<std::int64_t>(key, value);
    } else if (key == "rx_bytes") {
      peer.receive_bytes = ParseInt<std::int64_t>(key, value);
    } else if (key == "persistent_keepalive_interval") {
      peer.persistent_keepalive_interval = std::chrono::seconds(ParseInt<std::int64_t>(key, value));
    } else if (key == "allowed_ip") {
      auto prefix = base::ParsePrefix(value);
      if (!prefix.ok()) {
        err = base::Errorf("wguser: invalid allowed_ip {}: {}", base::Quote(value), prefix.error());
        return;
      }
      peer.allowed_ips.push_back(wgtypes::IPNetFromPrefix(*prefix));
    } else if (key == "protocol_version") {
      peer.protocol_version = ParseInt<int>(key, value);
    }
  }
};

}  // namespace

base::Result<std::string> WriteConfig(const wgtypes::Config& config) {
  std::string out = "set=1\n";
  if (config.private_key) AppendHexKey(out, "private_key", *config.private_key);
  if (config.listen_port) out += fmt::format("listen_port={}\n", *config.listen_port);
  if (config.firewall_mark) out += fmt::format("fwmark={}\n", *config.firewall_mark);
  if (config.replace_peers) out += "replace_peers=true\n";
  for (const wgtypes::PeerConfig& peer : config.peers) {
    AppendHexKey(out, "public_key", peer.public_key);
    if (peer.remove) out += "remove=true\n";
    if (peer.update_only) out += "update_only=true\n";
    if (peer.preshared_key) AppendHexKey(out, "preshared_key", *peer.preshared_key);
    if (peer.endpoint) out += fmt::format("endpoint={}\n", peer.endpoint->String());
    if (peer.persistent_keepalive_interval) {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(*peer.persistent_keepalive_interval);
      out += fmt::format("persistent_keepalive_interval={}\n", seconds.count());
    }
    if (peer.replace_allowed_ips) out += "replace_allowed_ips=true\n";
    for (const wgtypes::IPNet& net : peer.allowed_ips) {
      const std::optional<int> ones = net.Ones();
      if (!ones) {
        return base::Errorf("wguser: allowed address {} of peer {} has a mask that is not a prefix",
                            net.String(), peer.public_key.String());
      }
      out += fmt::format("allowed_ip={}/{}\n", net.ip.String(), *ones);
    }
  }
  out += "\n";
  return out;
}

base::Result<wgtypes::Device> ParseDevice(std::string_view text) {
  DeviceParser parser;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || line.find('=', equals + 1) != std::string_view::npos) {
      return base::Errorf("wguser: invalid key=value pair: {}", base::Quote(line));
    }
    parser.Parse(line.substr(0, equals), line.substr(equals + 1));
  }
  if (parser.err) return parser.err;
  // All zeros is no key, which has no public key either.
  if (!parser.device.private_key.IsZero()) {
    parser.device.public_key = parser.device.private_key.PublicKey();
  }
  return std::move(parser.device);
}

base::Result<std::string> ReadReply(namedpipe::Conn& conn) {
  auto too_long = [] {
    return base::Errorf("wguser: reply line longer than {} bytes", kMaxLineLength);
  };
  std::string reply;
  std::size_t line_start = 0;
  std::uint8_t buf[4096];
  for (;;) {
    for (std::size_t end; (end = reply.find('\n', line_start)) != std::string::npos;) {
      const std::size_t length = end - line_start;
      if (length > kMaxLineLength) return too_long();
      const bool empty = length == 0 || (length == 1 && reply[line_start] == '\r');
      line_start = end + 1;
      if (empty) {
        reply.resize(line_start);
        return reply;
      }
    }
    if (reply.size() - line_start > kMaxLineLength) return too_long();
    CV_ASSIGN_OR_RETURN(const std::size_t n, conn.Read(buf));
    if (n == 0) return reply;
    reply.append(reinterpret_cast<const char*>(buf), n);
  }
}

std::string DeviceName(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

}  // namespace cv::wireguard::wguser
