// An independent check of the initiation: Python (hashlib's BLAKE2s, cryptography's X25519 and
// ChaCha20-Poly1305) computes the message, chaining key and hash for fixed keys, and the engine
// must produce the same bytes.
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
#include <vector>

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

msg = struct.pack("<II", 1, sender) + ephemeral_pub + static + sealed_timestamp
mac1_key = blake2s(b"mac1----", responder_pub)
msg += hashlib.blake2s(msg, key=mac1_key, digest_size=16).digest() + b"\0" * 16
print(msg.hex())
print(c.hex())
print(h.hex())
)PY";

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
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

TEST(NoisePythonCheckTest, InitiationMatchesIndependentComputation) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";

  NoisePrivateKey initiator_key;
  NoisePrivateKey responder_key;
  NoisePrivateKey ephemeral;
  ASSERT_TRUE(
      initiator_key.FromHex("e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a")
          .ok());
  ASSERT_TRUE(
      responder_key.FromHex("c0e5a1a4f1e9c5c1d1b9d9f6d8a7e5c3b1a0f9e8d7c6b5a4938271605f4e3d2c")
          .ok());
  ASSERT_TRUE(
      ephemeral.FromHex("18e4c1d1f2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d").ok());
  const tai64n::Timestamp timestamp =
      tai64n::FromTime(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));

  Device device(Logger{});
  ASSERT_TRUE(device.SetPrivateKey(initiator_key).ok());
  auto peer = device.NewPeer(responder_key.PublicKey());
  ASSERT_TRUE(peer.ok());
  auto msg = DeviceTestPeer::CreateInitiation(device, *peer, ephemeral, timestamp);
  ASSERT_TRUE(msg.ok()) << msg.error().Message();
  auto bytes = msg->Marshal();
  (*peer)->cookie_generator.AddMacs(bytes);

  const auto lines = RunPython({Hex(initiator_key), Hex(responder_key), Hex(ephemeral),
                                Hex(timestamp), std::to_string(msg->Sender)});
  ASSERT_TRUE(lines.has_value()) << "the python check failed to run";
  if (!lines->empty() && lines->front() == "missing-module") {
    GTEST_SKIP() << "python3 module cryptography is missing";
  }
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ(Hex(bytes), (*lines)[0]);
  EXPECT_EQ(Hex((*peer)->handshake.chain_key), (*lines)[1]);
  EXPECT_EQ(Hex((*peer)->handshake.hash), (*lines)[2]);
}

}  // namespace
}  // namespace cv::wireguard::device
