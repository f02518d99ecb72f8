// The UAPI get over many peers: the engine's pooled, digit-by-digit assembly of the reply next
// to a plain copy of the same number of bytes (the baseline), so the ratio shows what building
// the text costs beyond moving it.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"
#include "wireguard/device/device.h"
#include "wireguard/ipc/uapi_conn.h"

namespace {

using cv::wireguard::device::Device;
using cv::wireguard::ipc::UAPIWriter;

class CountingWriter final : public UAPIWriter {
 public:
  cv::base::Error Write(std::span<const std::uint8_t> buf) override {
    bytes += buf.size();
    benchmark::DoNotOptimize(buf.data());
    return {};
  }
  std::size_t bytes = 0;
};

// A bare device with n peers, each with a preshared key and two allowed prefixes.
std::unique_ptr<Device> DeviceWithPeers(int n) {
  auto device = std::make_unique<Device>(cv::wireguard::device::Logger{});
  std::string config =
      "private_key=" + cv::base::HexLower(cv::wireguard::device::NewPrivateKey().value()) + "\n";
  for (int i = 0; i < n; ++i) {
    config +=
        "public_key=" + cv::base::HexLower(cv::wireguard::device::NewPrivateKey()->PublicKey()) +
        "\npreshared_key=" + cv::base::HexLower(cv::wireguard::device::NewPrivateKey().value()) +
        "\npersistent_keepalive_interval=25\nallowed_ip=10." + std::to_string(i / 256) + "." +
        std::to_string(i % 256) + ".0/24\nallowed_ip=fd00::" + std::to_string(i) + "/128\n";
  }
  if (cv::base::Error err = device->IpcSet(config)) std::abort();
  return device;
}

void BM_IpcGetOperation(benchmark::State& state) {
  auto device = DeviceWithPeers(static_cast<int>(state.range(0)));
  CountingWriter writer;
  for (auto _ : state) {
    if (device->IpcGetOperation(writer)) state.SkipWithError("get failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(writer.bytes));
}
BENCHMARK(BM_IpcGetOperation)->Arg(10)->Arg(1000);

// Baseline: copying a reply of the same size.
void BM_CopyReplyBytes(benchmark::State& state) {
  auto device = DeviceWithPeers(static_cast<int>(state.range(0)));
  const std::string reply = device->IpcGet().value();
  std::vector<char> out(reply.size());
  for (auto _ : state) {
    std::memcpy(out.data(), reply.data(), reply.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_CopyReplyBytes)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
