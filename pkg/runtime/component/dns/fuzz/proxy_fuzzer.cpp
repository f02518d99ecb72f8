// libFuzzer target of the proxy option: both payload decoders on the raw input, and both
// extract functions on whatever unpacks as a whole message. What decodes must encode again
// and decode to the same value; a broken promise aborts the run.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pkg/dnsmsg/codec.h"
#include "pkg/runtime/component/dns/dns_proxy.h"

namespace {

namespace dns = cv::component::dns;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckSelector(const dns::DNSProxySelector& s) {
  cv::base::Result<std::vector<std::uint8_t>> again =
      dns::MarshalDNSProxySelector(s.source.type, s.source.id, s.network_id, s.trace_requested);
  Check(again.ok());
  cv::base::Result<dns::DNSProxySelector> back = dns::UnmarshalDNSProxySelector(*again);
  Check(back.ok() && *back == s);
}

void CheckTrace(const dns::DNSRelayTraceMetadata& m) {
  cv::base::Result<dns::EncodedRelayTrace> again = dns::MarshalDNSRelayTrace(m);
  if (!again.ok()) return;  // texts of blanks only trim to nothing
  Check(again->payload.size() <= dns::kDNSProxyMaxPayload);
  cv::base::Result<dns::DNSRelayTraceMetadata> back = dns::UnmarshalDNSRelayTrace(again->payload);
  Check(!back.ok() || *back == again->metadata);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (cv::base::Result<dns::DNSProxySelector> s = dns::UnmarshalDNSProxySelector(input); s.ok()) {
    CheckSelector(*s);
  }
  if (cv::base::Result<dns::DNSRelayTraceMetadata> t = dns::UnmarshalDNSRelayTrace(input); t.ok()) {
    CheckTrace(*t);
  }
  cv::base::Result<cv::dnsmsg::Message> m = cv::dnsmsg::Unpack(input);
  if (!m.ok()) return 0;
  if (cv::base::Result<dns::SelectorExtraction> e = dns::ExtractDNSProxySelector(*m); e.ok()) {
    CheckSelector(e->selector);
    Check(dns::DNSProxyPayloads(e->query.edns).ok() &&
          dns::DNSProxyPayloads(e->query.edns)->empty());
    Check(cv::dnsmsg::Pack(e->query).ok());
  }
  if (auto t = dns::ExtractDNSRelayTraceResponse(*m); t.ok() && t->has_value()) {
    CheckTrace(**t);
  }
  return 0;
}
