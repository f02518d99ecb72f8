// An independent check of the handshake: Python (hashlib's BLAKE2s, cryptography's X25519 and
// ChaCha20-Poly1305) computes the initiation and the response with their chaining keys and
// hashes, and transport messages under both sides' keys, for fixed keys; the engine must produce
// the same bytes.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "wireguard/device/testing_util.h"

namespace cv::wireguard::device {
namespace {

constexpr char kPython[] = "/usr/bin/python3";

constexpr char kScript[] = R"PY(
import hashlib, struct, sys
try:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
except ImportError:
    print("missing-module")
    sys.exit(0)

def blake2s(*parts):
    h = hashlib.blake2s()
    for p in parts:
        h.update(p)
    return h.digest()

def hmac(key, data):
    # HMAC over BLAKE2s-256 as WireGuard defines it: 64-byte blocks.
    key = key + b"\0" * (64 - len(key))
    inner = blake2s(bytes(k ^ 0x36 for k in key), data)
    return blake2s(bytes(k ^ 0x5C for k in key), inner)

def kdf(n, key, data):
    t0 = hmac(key, data)
    out, t = [], b""
    for i in range(1, n + 1):
        t = hmac(t0, t + bytes([i]))
        out.append(t)
    return out

def private(hexkey):
    return X25519PrivateKey.from_private_bytes(bytes.fromhex(hexkey))

def public(priv):
    return priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)

def dh(priv, pub):
    return priv.exchange(X25519PublicKey.from_public_bytes(pub))

def seal(key, plaintext, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 12, plaintext, ad)

initiator, responder, ephemeral = (private(k) for k in sys.argv[1:4])
timestamp = bytes.fromhex(sys.argv[4])
sender = int(sys.argv[5])
responder_pub, ephemeral_pub = public(responder), public(ephemeral)

c = blake2s(b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s")
h = blake2s(c, b"WireGuard v1 zx2c4 Jason@zx2c4.com")
h = blake2s(h, responder_pub)
c = kdf(1, c, ephemeral_pub)[0]
h = blake2s(h, ephemeral_pub)
c, k = kdf(2, c, dh(ephemeral, responder_pub))
static = seal(k, public(initiator), h)
h = blake2s(h, static)
c, k = kdf(2, c, dh(initiator, responder_pub))
sealed_timestamp = seal(k, timestamp, h)
h = blake2s(h, sealed_timestamp)

def with_macs(msg, receiver_pub):
    mac1_key = blake2s(b"mac1----", receiver_pub)
    return msg + hashlib.blake2s(msg, key=mac1_key, digest_size=16).digest() + b"\0" * 16

msg = struct.pack("<II", 1, sender) + ephemeral_pub + static + sealed_timestamp
print(with_macs(msg, responder_pub).hex())
print(c.hex())
print(h.hex())
if len(sys.argv) == 6:
    sys.exit(0)

# The response to it, then the transport keys: the initiator sends with the first, the
# responder with the second; a transport nonce is 4 zero bytes and the little-endian counter.
responder_ephemeral = private(sys.argv[6])
responder_sender = int(sys.argv[7])
psk = bytes.fromhex(sys.argv[8])
counter = int(sys.argv[9])
plaintext = bytes.fromhex(sys.argv[10])
responder_ephemeral_pub = public(responder_ephemeral)
h = blake2s(h, responder_ephemeral_pub)
c = kdf(1, c, responder_ephemeral_pub)[0]
c = kdf(1, c, dh(responder_ephemeral, ephemeral_pub))[0]
c = kdf(1, c, dh(responder_ephemeral, public(initiator)))[0]
c, tau, k = kdf(3, c, psk)
h = blake2s(h, tau)
empty = seal(k, b"", h)
h = blake2s(h, empty)
msg = struct.pack("<III", 2, responder_sender, sender) + responder_ephemeral_pub + empty
print(with_macs(msg, public(initiator)).hex())
print(c.hex())
print(h.hex())
initiator_send, responder_send = kdf(2, c, b"")
nonce = b"\0" * 4 + struct.pack("<Q", counter)
print(ChaCha20Poly1305(initiator_send).encrypt(nonce, plaintext, b"").hex())
print(ChaCha20Poly1305(responder_send).encrypt(nonce, plaintext, b"").hex())
)PY";

std::vector<std::uint8_t> Unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The script's output lines, or none when it could not run.
std::optional<std::vector<std::string>> RunPython(const std::vector<std::string>& args) {
  const std::filesystem::path script = std::filesystem::temp_directory_path() /
                                       ("cv-noise-check-" + std::to_string(getpid()) + ".py");
  {
    std::ofstream out(script);
    out << kScript;
  }
  std::string command = std::string(kPython) + " " + script.string();
  for (const std::string& arg : args) command += " " + arg;
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  if (pipe != nullptr) {
    std::array<char, 512> buffer;
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  }
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  std::filesystem::remove(script);
  if (status != 0) return std::nullopt;
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

template <class Key>
Key MustKey(std::string_view hex) {
  Key key;
  EXPECT_TRUE(key.FromHex(hex).ok()) << hex;
  return key;
}

constexpr char kInitiatorKey[] = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a";
constexpr char kResponderKey[] = "c0e5a1a4f1e9c5c1d1b9d9f6d8a7e5c3b1a0f9e8d7c6b5a4938271605f4e3d2c";
constexpr char kInitiatorEphemeral[] =
    "18e4c1d1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d";
constexpr char kResponderEphemeral[] =
    "58a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e4f";
constexpr char kPresharedKey[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";

tai64n::Timestamp FixedTimestamp() {
  return tai64n::FromTime(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
}

bool ModuleMissing(const std::vector<std::string>& lines) {
  return !lines.empty() && lines.front() == "missing-module";
}

TEST(NoisePythonCheckTest, InitiationMatchesIndependentComputation) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";

  const auto initiator_key = MustKey<NoisePrivateKey>(kInitiatorKey);
  const auto responder_key = MustKey<NoisePrivateKey>(kResponderKey);
  const auto ephemeral = MustKey<NoisePrivateKey>(kInitiatorEphemeral);
  const tai64n::Timestamp timestamp = FixedTimestamp();

  Device device(Logger{});
  ASSERT_TRUE(device.SetPrivateKey(initiator_key).ok());
  auto peer = device.NewPeer(responder_key.PublicKey());
  ASSERT_TRUE(peer.ok());
  auto msg = DeviceTestPeer::CreateInitiation(device, *peer, ephemeral, timestamp);
  ASSERT_TRUE(msg.ok()) << msg.error().Message();
  auto bytes = msg->Marshal();
  (*peer)->cookie_generator.AddMacs(bytes);

  const auto lines = RunPython({base::HexLower(initiator_key), base::HexLower(responder_key),
                                base::HexLower(ephemeral), base::HexLower(timestamp),
                                std::to_string(msg->Sender)});
  ASSERT_TRUE(lines.has_value()) << "the python check failed to run";
  if (ModuleMissing(*lines)) GTEST_SKIP() << "python3 module cryptography is missing";
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ(base::HexLower(bytes), (*lines)[0]);
  EXPECT_EQ(base::HexLower((*peer)->handshake.chain_key), (*lines)[1]);
  EXPECT_EQ(base::HexLower((*peer)->handshake.hash), (*lines)[2]);
}

// Both sides run in the engine with a preshared key; Python checks the response, the responder's
// chaining key and hash before the keys are derived, and both sides' transport keys by the
// messages they seal and open.
TEST(NoisePythonCheckTest, ResponseAndTransportKeysMatchIndependentComputation) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";

  const auto initiator_key = MustKey<NoisePrivateKey>(kInitiatorKey);
  const auto responder_key = MustKey<NoisePrivateKey>(kResponderKey);
  const auto psk = MustKey<NoisePresharedKey>(kPresharedKey);
  Device initiator(Logger{});
  Device responder(Logger{});
  ASSERT_TRUE(initiator.SetPrivateKey(initiator_key).ok());
  ASSERT_TRUE(responder.SetPrivateKey(responder_key).ok());
  const std::shared_ptr<Peer> to_responder = initiator.NewPeer(responder_key.PublicKey()).value();
  const std::shared_ptr<Peer> to_initiator = responder.NewPeer(initiator_key.PublicKey()).value();
  for (Peer* peer : {to_responder.get(), to_initiator.get()}) {
    base::MutexLock lock(peer->handshake.mutex);
    peer->handshake.preshared_key = psk;
  }
  to_initiator->is_running = true;

  auto initiation = DeviceTestPeer::CreateInitiation(
      initiator, to_responder, MustKey<NoisePrivateKey>(kInitiatorEphemeral), FixedTimestamp());
  ASSERT_TRUE(initiation.ok()) << initiation.error().Message();
  ASSERT_EQ(responder.ConsumeMessageInitiation(*initiation), to_initiator);
  auto response = DeviceTestPeer::CreateResponse(responder, to_initiator,
                                                 MustKey<NoisePrivateKey>(kResponderEphemeral));
  ASSERT_TRUE(response.ok()) << response.error().Message();
  auto response_bytes = response->Marshal();
  to_initiator->cookie_generator.AddMacs(response_bytes);
  const std::string chain_key = base::HexLower(to_initiator->handshake.chain_key);
  const std::string hash = base::HexLower(to_initiator->handshake.hash);
  ASSERT_TRUE(to_initiator->BeginSymmetricSession().ok());
  MessageResponse received;
  ASSERT_TRUE(received.Unmarshal(response_bytes));
  ASSERT_EQ(initiator.ConsumeMessageResponse(received), to_responder);
  ASSERT_TRUE(to_responder->BeginSymmetricSession().ok());

  // A counter whose bytes all differ shows the nonce's byte order.
  constexpr std::uint64_t kCounter = 0x0102030405060708;
  const std::vector<std::uint8_t> plaintext = {'p', 'i', 'n', 'g', 0, 1, 2, 3, 0x45, 0xff};
  const auto lines = RunPython(
      {kInitiatorKey, kResponderKey, kInitiatorEphemeral, base::HexLower(FixedTimestamp()),
       std::to_string(initiation->Sender), kResponderEphemeral, std::to_string(response->Sender),
       kPresharedKey, std::to_string(kCounter), base::HexLower(plaintext)});
  ASSERT_TRUE(lines.has_value()) << "the python check failed to run";
  if (ModuleMissing(*lines)) GTEST_SKIP() << "python3 module cryptography is missing";
  ASSERT_EQ(lines->size(), 8u);
  EXPECT_EQ(base::HexLower(response_bytes), (*lines)[3]);
  EXPECT_EQ(chain_key, (*lines)[4]);
  EXPECT_EQ(hash, (*lines)[5]);

  struct Side {
    const char* name;
    std::shared_ptr<Keypair> keypair;
    std::string sealed;    // what this side sends, by Python
    std::string received;  // what the other side sends, by Python
  };
  const Side sides[] = {
      {"initiator", to_responder->keypairs.Current(), (*lines)[6], (*lines)[7]},
      {"responder", to_initiator->keypairs.Next(), (*lines)[7], (*lines)[6]},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    ASSERT_NE(side.keypair, nullptr);
    std::vector<std::uint8_t> sealed(plaintext.size() + kAeadTagSize);
    side.keypair->send.Seal(sealed, kCounter, plaintext);
    EXPECT_EQ(base::HexLower(sealed), side.sealed);

    const std::vector<std::uint8_t> from_other = Unhex(side.received);
    ASSERT_GE(from_other.size(), kAeadTagSize);
    std::vector<std::uint8_t> opened(from_other.size() - kAeadTagSize);
    ASSERT_TRUE(side.keypair->receive.Open(opened, kCounter, from_other));
    EXPECT_EQ(opened, plaintext);
  }
}

}  // namespace
}  // namespace cv::wireguard::device
