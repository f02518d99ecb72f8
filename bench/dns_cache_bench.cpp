// A response cache hit on a full cache (1024 entries, the query's ID put in and the TTLs aged),
// decoded and as the bytes a UDP client is sent, next to a plain unpack of the same answer as
// the baseline; the hit should cost at most 1.5 times the unpack. The answer is a typical one:
// a CNAME and four A records with EDNS0.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/dnsmsg/codec.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/runtime/component/dns/response_cache.h"
#include "pkg/runtime/component/dns/source_resolver.h"

namespace {

namespace dns = cv::component::dns;
namespace dnsmsg = cv::dnsmsg;

dnsmsg::Message Query(const std::string& name, std::uint16_t id) {
  dnsmsg::Message q;
  q.header.id = id;
  q.header.recursion_desired = true;
  q.question.push_back({name, dnsmsg::kDNSTypeA, dnsmsg::kClassIN});
  q.edns = dnsmsg::Edns{};
  q.edns->udp_size = 1232;
  return *dnsmsg::Unpack(*dnsmsg::Pack(q));  // as it arrives, with its wire bytes
}

dnsmsg::Message Answer(const dnsmsg::Message& q) {
  dnsmsg::Message r = dnsmsg::MakeReply(q);
  r.header.recursion_available = true;
  r.edns = dnsmsg::Edns{};
  r.answer.push_back({q.question.front().name, dnsmsg::kDNSTypeCNAME, dnsmsg::kClassIN, 300,
                      dnsmsg::NameRdata{"edge.cdn.example.net."}});
  for (int i = 1; i <= 4; ++i) {
    r.answer.push_back(
        {"edge.cdn.example.net.", dnsmsg::kDNSTypeA, dnsmsg::kClassIN, 300,
         dnsmsg::AddressRdata{cv::base::MustParseAddr("192.0.2." + std::to_string(i))}});
  }
  return r;
}

std::string HostName(int i) { return "host" + std::to_string(i) + ".example.org."; }

void BM_PlainUnpack(benchmark::State& state) {
  const std::vector<std::uint8_t> wire = *dnsmsg::Pack(Answer(Query(HostName(7), 1)));
  for (auto _ : state) benchmark::DoNotOptimize(dnsmsg::Unpack(wire));
}
BENCHMARK(BM_PlainUnpack);

// A full cache whose hits are 100 s old, so that every hit ages its TTLs.
struct FullCache {
  FullCache() {
    for (int i = 0; i < static_cast<int>(dns::kResponseCacheCapacity); ++i) {
      const dnsmsg::Message q = Query(HostName(i), 1);
      cache.Store(q, Answer(q));
    }
    now = now.Add(std::chrono::seconds(100));
  }

  cv::base::Time now = cv::base::Time::FromUnix(1714557600, 0);
  dns::ResponseCache cache{dns::kResponseCacheCapacity, [this] { return now; }};
  const dnsmsg::Message asked = Query(HostName(7), 0x4242);
};

void BM_CacheHitOnFullCache(benchmark::State& state) {
  FullCache full;
  for (auto _ : state) benchmark::DoNotOptimize(full.cache.Lookup(full.asked, nullptr, false));
}
BENCHMARK(BM_CacheHitOnFullCache);

void BM_CacheHitAsBytesOnFullCache(benchmark::State& state) {
  FullCache full;
  for (auto _ : state) {
    benchmark::DoNotOptimize(full.cache.LookupReply(full.asked, nullptr, false, 1232));
  }
}
BENCHMARK(BM_CacheHitAsBytesOnFullCache);

}  // namespace

BENCHMARK_MAIN();
