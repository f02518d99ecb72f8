// wgctl: a small command line over the control client, for lab runs and the demo.
//
//   wgctl genkey                  a new private key (Base64) on standard output
//   wgctl pubkey                  the public key of the private key read from standard input
//   wgctl [--uapi-dir DIR] set NAME [private-key FILE] [listen-port PORT]
//         [peer KEY [endpoint ADDR:PORT] [allowed-ips PREFIX[,PREFIX...]]
//                   [persistent-keepalive SECONDS]]...
//   wgctl [--uapi-dir DIR] show NAME
//
// Private keys travel in files and on standard input, never on the command line, where every
// user of the host could read them.
#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/netip.h"
#include "base/strings.h"
#include "base/time.h"
#include "wireguard/control/client.h"

namespace cv::wgctl {
namespace {

namespace wgtypes = wireguard::wgtypes;

constexpr std::string_view kUsage =
    "usage: wgctl genkey\n"
    "       wgctl pubkey < private-key\n"
    "       wgctl [--uapi-dir DIR] set NAME [private-key FILE] [listen-port PORT]\n"
    "             [peer KEY [endpoint ADDR:PORT] [allowed-ips PREFIX[,PREFIX...]]\n"
    "                       [persistent-keepalive SECONDS]]...\n"
    "       wgctl [--uapi-dir DIR] show NAME\n";

base::Result<int> ParseNumber(std::string_view what, std::string_view text, int max) {
  int value = 0;
  if (text.empty() || text.size() > 6)
    return base::Errorf("invalid {} {}", what, base::Quote(text));
  for (char c : text) {
    if (c < '0' || c > '9') return base::Errorf("invalid {} {}", what, base::Quote(text));
    value = value * 10 + (c - '0');
  }
  if (value > max) return base::Errorf("invalid {} {}", what, base::Quote(text));
  return value;
}

base::Result<wgtypes::Key> ReadKey(std::istream& in) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto key = wgtypes::ParseKey(base::TrimSpace(text));
  sodium_memzero(text.data(), text.size());
  return key;
}

base::Result<wgtypes::Config> ParseSet(const std::vector<std::string_view>& args) {
  wgtypes::Config config;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return base::Errorf("{} needs a value", args[i]);
    const std::string_view word = args[i];
    const std::string_view value = args[i + 1];
    if (word == "peer") {
      CV_ASSIGN_OR_RETURN(wgtypes::Key key, wgtypes::ParseKey(value));
      config.peers.push_back({.public_key = key});
    } else if (word == "private-key" && config.peers.empty()) {
      std::ifstream file{std::string(value)};
      if (!file) return base::Errorf("cannot read private key file {}", base::Quote(value));
      CV_ASSIGN_OR_RETURN(config.private_key, ReadKey(file));
    } else if (word == "listen-port" && config.peers.empty()) {
      CV_ASSIGN_OR_RETURN(config.listen_port, ParseNumber("listen port", value, 65535));
    } else if (word == "endpoint" && !config.peers.empty()) {
      CV_ASSIGN_OR_RETURN(config.peers.back().endpoint, base::ParseAddrPort(value));
    } else if (word == "persistent-keepalive" && !config.peers.empty()) {
      CV_ASSIGN_OR_RETURN(const int seconds, ParseNumber("keepalive", value, 65535));
      config.peers.back().persistent_keepalive_interval = std::chrono::seconds(seconds);
    } else if (word == "allowed-ips" && !config.peers.empty()) {
      config.peers.back().replace_allowed_ips = true;
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        CV_ASSIGN_OR_RETURN(const base::Prefix prefix, base::ParsePrefix(rest.substr(0, comma)));
        config.peers.back().allowed_ips.push_back(wgtypes::IPNetFromPrefix(prefix));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    } else {
      return base::Errorf("unexpected {}", base::Quote(word));
    }
  }
  return config;
}

std::string Handshake(const base::Time& time) {
  if (time.IsZero()) return "none";
  const auto ago = std::chrono::duration_cast<std::chrono::seconds>(base::Time::Now().Sub(time));
  return fmt::format("{} ({} ago)", base::FormatRFC3339Nano(time.UTC()), base::FormatDuration(ago));
}

void Show(const wgtypes::Device& device) {
  fmt::print("interface: {}\n  type: {}\n  public key: {}\n  listening port: {}\n", device.name,
             wgtypes::String(device.type),
             device.public_key.IsZero() ? "(none)" : device.public_key.String(),
             device.listen_port);
  for (const wgtypes::Peer& peer : device.peers) {
    std::string allowed;
    for (const wgtypes::IPNet& net : peer.allowed_ips) {
      allowed += (allowed.empty() ? "" : ", ") + net.String();
    }
    fmt::print(
        "peer: {}\n  endpoint: {}\n  allowed ips: {}\n  latest handshake: {}\n"
        "  transfer: {} B received, {} B sent\n",
        peer.public_key.String(), peer.endpoint ? peer.endpoint->String() : "(none)",
        allowed.empty() ? "(none)" : allowed, Handshake(peer.last_handshake_time),
        peer.receive_bytes, peer.transmit_bytes);
  }
}

base::Error Run(std::vector<std::string_view> args) {
  std::string uapi_dir(wireguard::ipc::kSocketDirectory);
  if (args.size() >= 2 && args[0] == "--uapi-dir") {
    uapi_dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() == 1 && args[0] == "genkey") {
    wgtypes::Key key;
    randombytes_buf(key.bytes().data(), key.bytes().size());
    key.bytes()[0] &= 248;
    key.bytes()[31] = (key.bytes()[31] & 127) | 64;
    fmt::print("{}\n", key.String());
    return {};
  }
  if (args.size() == 1 && args[0] == "pubkey") {
    CV_ASSIGN_OR_RETURN(const wgtypes::Key key, ReadKey(std::cin));
    fmt::print("{}\n", key.PublicKey().String());
    return {};
  }
  if (args.size() >= 2 && (args[0] == "set" || args[0] == "show")) {
    const std::string_view name = args[1];
    auto client = wireguard::control::New(uapi_dir);
    if (args[0] == "show") {
      if (args.size() != 2) return base::Error::New("show takes only the device name");
      CV_ASSIGN_OR_RETURN(const wgtypes::Device device, client->Device(name));
      Show(device);
      return client->Close();
    }
    CV_ASSIGN_OR_RETURN(const wgtypes::Config config,
                        ParseSet(std::vector<std::string_view>(args.begin() + 2, args.end())));
    CV_RETURN_IF_ERROR(client->Device(name).error());  // the device must be there first
    CV_RETURN_IF_ERROR(client->ConfigureDevice(name, config));
    return client->Close();
  }
  return base::Error::New(std::string(kUsage));
}

}  // namespace
}  // namespace cv::wgctl

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fprintf(stderr, "Error: libsodium failed to start\n");
    return 1;
  }
  const cv::base::Error err = cv::wgctl::Run(std::vector<std::string_view>(argv + 1, argv + argc));
  if (err) {
    std::fprintf(stderr, "Error: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
