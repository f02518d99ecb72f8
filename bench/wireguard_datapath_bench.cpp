// The engine's per-packet tables and recycling: an allowed-address lookup among 10,000 random
// IPv4 and IPv6 prefixes next to its floor (one hash probe for an exact address), a pool Get/Put
// next to new/delete of the same records, and a whole batch through the data path's pools and
// queues. The "allocs_per_packet" counter counts every operator new of the measuring threads per
// packet and must read 0 once the pools are warm.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/netip.h"
#include "bench/allocation_counter.h"
#include "wireguard/device/allowed_ips.h"
#include "wireguard/device/pool.h"
#include "wireguard/device/queue.h"

namespace {

using cv::wireguard::device::AllowedIPs;
using cv::wireguard::device::MessageBuffer;
using cv::wireguard::device::Peer;
using cv::wireguard::device::Pools;
using cv::wireguard::device::QueueOutboundElement;

constexpr int kPrefixes = 10000;
constexpr int kQueries = 1 << 14;

struct Tables {
  AllowedIPs table;
  std::unordered_set<std::string> exact;           // the baseline: the same prefixes' addresses
  std::vector<std::vector<std::uint8_t>> queries;  // half inside a prefix, half anywhere
  std::shared_ptr<std::vector<std::max_align_t>> peer_storage;
};

// Random prefixes, half IPv4 (/8 to /32) and half IPv6 (/16 to /128), mapped to 256 peers.
Tables& SharedTables() {
  static Tables* tables = [] {
    auto* t = new Tables;
    std::mt19937_64 random(42);
    t->peer_storage = std::make_shared<std::vector<std::max_align_t>>(256);
    std::vector<cv::base::Addr> bases;
    for (int i = 0; i < kPrefixes; ++i) {
      const bool v6 = i % 2 == 1;
      std::array<std::uint8_t, 16> bytes;
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      const cv::base::Addr addr =
          v6 ? cv::base::AddrFrom16(bytes)
             : cv::base::AddrFrom4({bytes[0], bytes[1], bytes[2], bytes[3]});
      const int bits =
          v6 ? 16 + static_cast<int>(random() % 113) : 8 + static_cast<int>(random() % 25);
      std::shared_ptr<Peer> peer(t->peer_storage,
                                 reinterpret_cast<Peer*>(&(*t->peer_storage)[i % 256]));
      t->table.Insert(cv::base::PrefixFrom(addr, bits), peer);
      bases.push_back(addr);
      const std::vector<std::uint8_t> slice = addr.AsSlice();
      t->exact.emplace(slice.begin(), slice.end());
    }
    for (int i = 0; i < kQueries; ++i) {
      if (i % 2 == 0) {
        t->queries.push_back(bases[random() % bases.size()].AsSlice());
      } else {
        std::vector<std::uint8_t> address(i % 4 == 1 ? 4 : 16);
        for (auto& b : address) b = static_cast<std::uint8_t>(random());
        t->queries.push_back(address);
      }
    }
    return t;
  }();
  return *tables;
}

// The allocations per packet of the loop it spans, on the measuring threads.
AllocationCounter AllocsPerPacket(benchmark::State& state, int packets_per_iteration) {
  return AllocationCounter(state, "allocs_per_packet", cv::allocations::Counter::kThisThread,
                           packets_per_iteration);
}

void BM_HashProbeBaseline(benchmark::State& state) {
  Tables& tables = SharedTables();
  std::string key;
  key.reserve(16);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& query = tables.queries[i++ % kQueries];
    key.assign(query.begin(), query.end());
    benchmark::DoNotOptimize(tables.exact.find(key));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashProbeBaseline)->ThreadRange(1, 4);

void BM_AllowedIPsLookup(benchmark::State& state) {
  Tables& tables = SharedTables();
  {
    AllocationCounter counter = AllocsPerPacket(state, 1);
    std::size_t i = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(tables.table.Lookup(tables.queries[i++ % kQueries]));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllowedIPsLookup)->ThreadRange(1, 4);

void BM_NewDeleteBaseline(benchmark::State& state) {
  for (auto _ : state) {
    auto* element = new QueueOutboundElement;
    element->buffer = new MessageBuffer;
    benchmark::DoNotOptimize(element->buffer);
    delete element->buffer;
    delete element;
  }
}
BENCHMARK(BM_NewDeleteBaseline)->ThreadRange(1, 4);

void BM_PoolGetPut(benchmark::State& state) {
  // Warm for every thread count: a pool grows to the values out at once.
  static Pools& pools = *[] {
    auto* warm = new Pools(128);
    std::vector<QueueOutboundElement*> out;
    for (int i = 0; i < 16; ++i) out.push_back(warm->GetOutboundElement());
    for (QueueOutboundElement* element : out) {
      element->buffer = warm->GetMessageBuffer();
    }
    for (QueueOutboundElement* element : out) {
      warm->PutMessageBuffer(element->buffer);
      warm->PutOutboundElement(element);
    }
    return warm;
  }();
  AllocationCounter counter = AllocsPerPacket(state, 1);
  for (auto _ : state) {
    QueueOutboundElement* element = pools.GetOutboundElement();
    element->buffer = pools.GetMessageBuffer();
    benchmark::DoNotOptimize(element->buffer);
    pools.PutMessageBuffer(element->buffer);
    pools.PutOutboundElement(element);
  }
}
BENCHMARK(BM_PoolGetPut)->ThreadRange(1, 4);

// One outbound batch of 128 packets: elements and buffers from the pools, onto the peer's queue
// and the encryption queue, unlocked by the "worker", taken in order and given back.
void BM_OutboundBatchCycle(benchmark::State& state) {
  constexpr int kBatch = 128;
  Pools pools(kBatch);
  auto encryption = cv::wireguard::device::NewOutboundQueue();
  cv::wireguard::device::AutodrainingOutboundQueue peer_queue(pools);
  const auto cycle = [&] {
    auto* container = pools.GetOutboundElementsContainer();
    for (int i = 0; i < kBatch; ++i) {
      QueueOutboundElement* element = pools.GetOutboundElement();
      element->buffer = pools.GetMessageBuffer();
      element->packet = std::span(*element->buffer).subspan(16, 1400);
      container->elems.push_back(element);
    }
    container->mutex.acquire();
    peer_queue.Send(container);
    encryption->Send(container);
    (*encryption->Recv())->mutex.release();
    auto* done = *peer_queue.Recv();
    done->mutex.acquire();
    pools.PutOutboundBatch(done);
  };
  cycle();  // warm
  {
    AllocationCounter counter = AllocsPerPacket(state, kBatch);
    for (auto _ : state) cycle();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_OutboundBatchCycle);

}  // namespace

BENCHMARK_MAIN();
