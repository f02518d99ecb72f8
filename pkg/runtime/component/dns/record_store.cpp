#include "pkg/runtime/component/dns/record_store.h"

#include <fmt/format.h>

#include <map>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/netip.h"
#include "base/strings.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/runtime/component/dns/reverse_names.h"

namespace cv::component::dns {
namespace {

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The tables of one SetRecords: names and reverse names lower-cased as keys.
struct RecordTables {
  std::vector<DNSRecord> records;
  std::map<std::string, std::vector<std::size_t>, std::less<>> by_name;
  std::map<std::string, std::string, std::less<>> reverse;
};

class RecordStore final : public DNSRecordStore {
 public:
  void SetRecords(const std::vector<DNSRecord>& records) override {
    auto tables = std::make_shared<RecordTables>();
    for (const DNSRecord& r : records) {
      if (std::optional<DNSRecord> n = NormalizeDNSRecord(r)) tables->records.push_back(*n);
    }
    for (std::size_t i = 0; i < tables->records.size(); ++i) {
      const DNSRecord& r = tables->records[i];
      tables->by_name[base::ToLower(r.name)].push_back(i);
      if (r.record_type == "CNAME") continue;
      const base::Addr addr = base::MustParseAddr(r.value);
      const std::string reverse =
          r.record_type == "A" ? ReverseIPv4PTRName(addr) : ReverseIPv6PTRName(addr);
      tables->reverse[reverse] = r.name;
    }
    base::MutexLock lock(mu_);
    tables_ = std::move(tables);
  }

  std::optional<dnsmsg::Message> Resolve(const dnsmsg::Message& query, QueryTrace* trace) override {
    const std::string name =
        query.question.empty() ? std::string() : NormalizeDNSName(query.question.front().name);
    if (name.empty()) {
      dnsmsg::Message reply = dnsmsg::MakeReply(query);
      reply.header.rcode = dnsmsg::kRcodeFormatError;
      Step(trace, "local=FORMERR");
      return reply;
    }
    const dnsmsg::Question& q = query.question.front();
    std::shared_ptr<const RecordTables> tables;
    {
      base::ReaderLock lock(mu_);
      tables = tables_;
    }
    const std::string key = base::ToLower(name);
    dnsmsg::Message reply = dnsmsg::MakeReply(query);
    reply.header.recursion_available = true;
    auto answer = [&](std::uint16_t type, dnsmsg::Rdata data) {
      reply.answer.push_back(dnsmsg::Record{name, type, q.klass, kLocalRecordTTL, std::move(data)});
    };
    const bool any = q.type == kDNSTypeAny;
    if (auto it = tables->by_name.find(key); it != tables->by_name.end()) {
      for (std::size_t i : it->second) {
        const DNSRecord& r = tables->records[i];
        if (r.record_type == "CNAME") {
          if (any || q.type == dnsmsg::kDNSTypeCNAME) {
            answer(dnsmsg::kDNSTypeCNAME, dnsmsg::NameRdata{r.value});
          }
          continue;
        }
        const base::Addr addr = base::MustParseAddr(r.value);
        const std::uint16_t type = r.record_type == "A" ? dnsmsg::kDNSTypeA : dnsmsg::kDNSTypeAAAA;
        if (any || q.type == type) answer(type, dnsmsg::AddressRdata{addr});
      }
      reply.header.authoritative = true;
      Step(trace, reply.answer.empty() ? "local=NODATA" : "local=answered");
      return reply;
    }
    if (any || q.type == dnsmsg::kDNSTypePTR) {
      if (auto it = tables->reverse.find(key); it != tables->reverse.end()) {
        reply.header.authoritative = true;
        answer(dnsmsg::kDNSTypePTR, dnsmsg::NameRdata{it->second});
        Step(trace, "local=PTR");
        return reply;
      }
    }
    Step(trace, "local=miss");
    return std::nullopt;
  }

 private:
  static constexpr std::uint16_t kDNSTypeAny = 255;

  mutable base::SharedMutex mu_;
  std::shared_ptr<const RecordTables> tables_ GUARDED_BY(mu_) = std::make_shared<RecordTables>();
};

}  // namespace

std::string NormalizeDNSName(std::string_view name) {
  const std::string_view t = base::TrimSpace(name);
  if (t.empty() || t.back() == '.') return std::string(t);
  return fmt::format("{}.", t);
}

std::optional<DNSRecord> NormalizeDNSRecord(const DNSRecord& record) {
  DNSRecord out;
  out.name = NormalizeDNSName(record.name);
  if (out.name.empty()) return std::nullopt;
  const std::string_view type = base::TrimSpace(record.record_type);
  out.record_type = type.empty() ? std::string("A") : UpperAscii(type);
  out.value = std::string(base::TrimSpace(record.value));
  if (out.value.empty()) return std::nullopt;
  if (out.record_type == "CNAME") {
    out.value = NormalizeDNSName(out.value);
    return out;
  }
  if (out.record_type != "A" && out.record_type != "AAAA") return std::nullopt;
  base::Result<base::Addr> addr = base::ParseAddr(out.value);
  if (!addr.ok() || addr->Is4() != (out.record_type == "A")) return std::nullopt;
  return out;
}

std::shared_ptr<DNSRecordStore> NewDNSRecordStore() { return std::make_shared<RecordStore>(); }

}  // namespace cv::component::dns
