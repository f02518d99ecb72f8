// The engine's handshake and transport cryptography. Baselines from the same run: the X25519
// operations a handshake needs (two key generations and six shared secrets) next to whole
// handshakes, and the raw ChaCha20-Poly1305 of libsodium and of OpenSSL next to the engine's
// data-path AEAD on 1420-byte packets, one core each. The ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "wireguard/device/aead.h"
#include "wireguard/device/device.h"

namespace {

using cv::wireguard::device::AeadRun;
using cv::wireguard::device::ChaCha20Poly1305;
using cv::wireguard::device::Device;
using cv::wireguard::device::kAeadTagSize;
using cv::wireguard::device::MessageInitiation;
using cv::wireguard::device::MessageResponse;
using cv::wireguard::device::NewPrivateKey;
using cv::wireguard::device::NoisePrivateKey;
using cv::wireguard::device::Peer;

constexpr std::size_t kPacketSize = 1420;

struct Party {
  std::unique_ptr<Device> device = std::make_unique<Device>(cv::wireguard::device::Logger{});
  NoisePrivateKey key = NewPrivateKey().value();
  std::shared_ptr<Peer> peer;
};

void BM_Handshake(benchmark::State& state) {
  Party a;
  Party b;
  for (Party* p : {&a, &b}) static_cast<void>(p->device->SetPrivateKey(p->key));
  a.peer = a.device->NewPeer(b.key.PublicKey()).value();
  b.peer = b.device->NewPeer(a.key.PublicKey()).value();
  a.peer->is_running = true;
  b.peer->is_running = true;
  for (auto _ : state) {
    {
      // Back-to-back initiations would be refused as a flood and as replays.
      cv::base::MutexLock lock(b.peer->handshake.mutex);
      b.peer->handshake.last_timestamp = {};
      b.peer->handshake.last_initiation_consumption = {};
    }
    auto initiation = a.device->CreateMessageInitiation(a.peer).value().Marshal();
    a.peer->cookie_generator.AddMacs(initiation);
    MessageInitiation received_initiation;
    received_initiation.Unmarshal(initiation);
    if (!b.device->cookie_checker().CheckMAC1(initiation) ||
        !b.device->ConsumeMessageInitiation(received_initiation)) {
      state.SkipWithError("initiation refused");
      break;
    }
    auto response = b.device->CreateMessageResponse(b.peer).value().Marshal();
    b.peer->cookie_generator.AddMacs(response);
    static_cast<void>(b.peer->BeginSymmetricSession());
    MessageResponse received_response;
    received_response.Unmarshal(response);
    if (!a.device->cookie_checker().CheckMAC1(response) ||
        !a.device->ConsumeMessageResponse(received_response) ||
        !a.peer->BeginSymmetricSession().ok()) {
      state.SkipWithError("response refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake);

void BM_HandshakeX25519Baseline(benchmark::State& state) {
  std::array<std::uint8_t, 32> scalar{};
  randombytes_buf(scalar.data(), scalar.size());
  std::array<std::uint8_t, 32> point;
  crypto_scalarmult_base(point.data(), scalar.data());
  std::array<std::uint8_t, 32> out;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) crypto_scalarmult_base(out.data(), scalar.data());
    for (int i = 0; i < 6; ++i)
      benchmark::DoNotOptimize(crypto_scalarmult(out.data(), scalar.data(), point.data()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeX25519Baseline);

struct Packet {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kPacketSize + kAeadTagSize, 0x5a);
  std::uint64_t counter = 0;

  void NextNonce() {
    ++counter;
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  }
};

void BM_SealLibsodium(benchmark::State& state) {
  Packet p;
  for (auto _ : state) {
    p.NextNonce();
    crypto_aead_chacha20poly1305_ietf_encrypt(p.buffer.data(), nullptr, p.buffer.data(),
                                              kPacketSize, nullptr, 0, nullptr, p.nonce.data(),
                                              p.key.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_SealLibsodium);

void BM_OpenLibsodium(benchmark::State& state) {
  Packet p;
  crypto_aead_chacha20poly1305_ietf_encrypt(p.buffer.data(), nullptr, p.buffer.data(), kPacketSize,
                                            nullptr, 0, nullptr, p.nonce.data(), p.key.data());
  const std::vector<std::uint8_t> sealed = p.buffer;
  std::vector<std::uint8_t> plain(kPacketSize);
  for (auto _ : state) {
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), nullptr, nullptr, sealed.data(),
                                                  sealed.size(), nullptr, 0, p.nonce.data(),
                                                  p.key.data()) != 0) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_OpenLibsodium);

// OpenSSL at its fastest: one context with the key already set, a new nonce per packet.
struct OpenSslCtx {
  explicit OpenSslCtx(int enc, const Packet& p) {
    cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, cipher, p.key.data(), nullptr, enc, nullptr);
  }
  ~OpenSslCtx() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
  EVP_CIPHER* cipher;
  EVP_CIPHER_CTX* ctx;
};

void BM_SealOpenSSL(benchmark::State& state) {
  Packet p;
  OpenSslCtx c(1, p);
  int len = 0;
  for (auto _ : state) {
    p.NextNonce();
    EVP_CipherInit_ex2(c.ctx, nullptr, nullptr, p.nonce.data(), 1, nullptr);
    EVP_CipherUpdate(c.ctx, p.buffer.data(), &len, p.buffer.data(), kPacketSize);
    EVP_CipherFinal_ex(c.ctx, p.buffer.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, p.buffer.data() + kPacketSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_SealOpenSSL);

void BM_OpenOpenSSL(benchmark::State& state) {
  Packet p;
  ChaCha20Poly1305(p.key).Seal(p.buffer, 0, std::span(p.buffer).first(kPacketSize));
  const std::vector<std::uint8_t> sealed = p.buffer;
  std::vector<std::uint8_t> plain(kPacketSize);
  OpenSslCtx c(0, p);
  int len = 0;
  for (auto _ : state) {
    EVP_CipherInit_ex2(c.ctx, nullptr, nullptr, p.nonce.data(), 0, nullptr);
    EVP_CipherUpdate(c.ctx, plain.data(), &len, sealed.data(), kPacketSize);
    EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize,
                        const_cast<std::uint8_t*>(sealed.data()) + kPacketSize);
    if (EVP_CipherFinal_ex(c.ctx, plain.data() + len, &len) != 1) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_OpenOpenSSL);

void BM_SealEngine(benchmark::State& state) {
  Packet p;
  const ChaCha20Poly1305 aead(p.key);
  for (auto _ : state) {
    aead.Seal(p.buffer, ++p.counter, std::span(p.buffer).first(kPacketSize));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_SealEngine);

void BM_OpenEngine(benchmark::State& state) {
  Packet p;
  const ChaCha20Poly1305 aead(p.key);
  aead.Seal(p.buffer, 0, std::span(p.buffer).first(kPacketSize));
  const std::vector<std::uint8_t> sealed = p.buffer;
  std::vector<std::uint8_t> plain(kPacketSize);
  for (auto _ : state) {
    if (!aead.Open(plain, 0, sealed)) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_OpenEngine);

// The data path's form: one key per batch, set once for a run of packets (a full batch).
constexpr std::size_t kRunPackets = 128;

void BM_SealEngineRun(benchmark::State& state) {
  Packet p;
  const ChaCha20Poly1305 aead(p.key);
  AeadRun run(aead, AeadRun::Direction::kSeal, kRunPackets);
  for (auto _ : state) {
    run.Seal(p.buffer, ++p.counter, std::span(p.buffer).first(kPacketSize));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_SealEngineRun);

void BM_OpenEngineRun(benchmark::State& state) {
  Packet p;
  const ChaCha20Poly1305 aead(p.key);
  aead.Seal(p.buffer, 0, std::span(p.buffer).first(kPacketSize));
  const std::vector<std::uint8_t> sealed = p.buffer;
  std::vector<std::uint8_t> plain(kPacketSize);
  AeadRun run(aead, AeadRun::Direction::kOpen, kRunPackets);
  for (auto _ : state) {
    if (!run.Open(plain, 0, sealed)) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}
BENCHMARK(BM_OpenEngineRun);

// The console output plus the ratios of each figure to its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const auto rate = run.counters.find(
          run.counters.count("bytes_per_second") != 0 ? "bytes_per_second" : "items_per_second");
      if (rate != run.counters.end()) rates_[run.benchmark_name()] = rate->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatios (higher is faster):\n");
    Ratio("handshake / its X25519 operations", "BM_Handshake", "BM_HandshakeX25519Baseline");
    Ratio("seal: OpenSSL / libsodium", "BM_SealOpenSSL", "BM_SealLibsodium");
    Ratio("open: OpenSSL / libsodium", "BM_OpenOpenSSL", "BM_OpenLibsodium");
    Ratio("seal: engine / OpenSSL", "BM_SealEngine", "BM_SealOpenSSL");
    Ratio("open: engine / OpenSSL", "BM_OpenEngine", "BM_OpenOpenSSL");
    Ratio("seal: engine run / OpenSSL", "BM_SealEngineRun", "BM_SealOpenSSL");
    Ratio("open: engine run / OpenSSL", "BM_OpenEngineRun", "BM_OpenOpenSSL");
  }

 private:
  void Ratio(const char* what, const std::string& figure, const std::string& baseline) {
    const auto f = rates_.find(figure);
    const auto b = rates_.find(baseline);
    if (f == rates_.end() || b == rates_.end() || b->second == 0) return;
    std::printf("  %-36s %.2f\n", what, f->second / b->second);
  }

  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
