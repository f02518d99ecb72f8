#include "pkg/runtime/component/dns/answer_validation.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/strings.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/dnsmsg/name.h"

namespace cv::component::dns {
namespace {

constexpr int kMaxAliasChain = 16;
constexpr std::uint16_t kSvcParamIPv4Hint = 4;
constexpr std::uint16_t kSvcParamIPv6Hint = 6;

// Trimmed, lower case, with a final dot; "" and "." stay as they are.
std::string CanonicalDNSName(std::string_view name) {
  const std::string_view t = base::TrimSpace(name);
  if (t.empty()) return {};
  return dnsmsg::CanonicalName(t);
}

struct Inspection {
  std::set<std::string> addressed;
  std::map<std::string, std::string> aliases;
  std::vector<std::string> targets;
  bool ok = false;
};

// The addresses of an SVCB/HTTPS hint parameter; none when its length does not fit.
std::optional<std::vector<base::Addr>> HintAddresses(const dnsmsg::SvcParam& p) {
  const std::size_t width = p.key == kSvcParamIPv4Hint ? 4 : 16;
  if (p.value.empty() || p.value.size() % width != 0) return std::nullopt;
  std::vector<base::Addr> out;
  for (std::size_t i = 0; i < p.value.size(); i += width) {
    if (width == 4) {
      std::array<std::uint8_t, 4> b{};
      std::copy_n(p.value.begin() + static_cast<std::ptrdiff_t>(i), 4, b.begin());
      out.push_back(base::AddrFrom4(b));
    } else {
      std::array<std::uint8_t, 16> b{};
      std::copy_n(p.value.begin() + static_cast<std::ptrdiff_t>(i), 16, b.begin());
      out.push_back(base::AddrFrom16(b));
    }
  }
  return out;
}

// False at the first record that carries an address outside the prefixes.
bool InspectRecord(const dnsmsg::Record& r, const std::vector<base::Prefix>& prefixes,
                   Inspection& out) {
  if (r.type == dnsmsg::kDNSTypeCNAME) {
    if (const auto* n = std::get_if<dnsmsg::NameRdata>(&r.data)) {
      const std::string target = CanonicalDNSName(n->name);
      out.aliases[CanonicalDNSName(r.name)] = target;
      out.targets.push_back(target);
    }
  } else if (r.type == dnsmsg::kDNSTypeA || r.type == dnsmsg::kDNSTypeAAAA) {
    const auto* a = std::get_if<dnsmsg::AddressRdata>(&r.data);
    if (a == nullptr || !AddressAllowed(a->addr, prefixes)) return false;
    out.addressed.insert(CanonicalDNSName(r.name));
  } else if (r.type == dnsmsg::kDNSTypeSRV) {
    if (const auto* s = std::get_if<dnsmsg::SRVRdata>(&r.data); s && s->target != ".") {
      out.targets.push_back(CanonicalDNSName(s->target));
    }
  } else if (r.type == dnsmsg::kDNSTypeSVCB || r.type == dnsmsg::kDNSTypeHTTPS) {
    // Clients connect to the hints and to the target: judge them as addresses and as an SRV
    // target. Rdata the codec could not read is not let through.
    const auto* s = std::get_if<dnsmsg::SVCBRdata>(&r.data);
    if (s == nullptr) return false;
    for (const dnsmsg::SvcParam& p : s->params) {
      if (p.key != kSvcParamIPv4Hint && p.key != kSvcParamIPv6Hint) continue;
      std::optional<std::vector<base::Addr>> hints = HintAddresses(p);
      if (!hints) return false;
      for (const base::Addr& a : *hints) {
        if (!AddressAllowed(a, prefixes)) return false;
      }
    }
    if (s->target != ".") out.targets.push_back(CanonicalDNSName(s->target));
  }
  return true;
}

Inspection InspectDNSResponse(const dnsmsg::Message& reply,
                              const std::vector<base::Prefix>& prefixes) {
  Inspection out;
  if (reply.header.rcode != dnsmsg::kRcodeSuccess) {
    out.ok = true;
    return out;
  }
  for (const auto* section : {&reply.answer, &reply.authority, &reply.additional}) {
    for (const dnsmsg::Record& r : *section) {
      if (!InspectRecord(r, prefixes, out)) return out;
    }
  }
  out.ok = true;
  return out;
}

// A follow-up query for name and type with the flags and UDP size of the query under judgement.
dnsmsg::Message DNSTargetLookupRequest(const std::string& name, std::uint16_t type,
                                       const dnsmsg::Message& query) {
  dnsmsg::Message m;
  m.header.id = query.header.id;
  m.header.recursion_desired = query.header.recursion_desired;
  m.header.authentic_data = query.header.authentic_data;
  m.header.checking_disabled = query.header.checking_disabled;
  m.question.push_back({name, type, dnsmsg::kClassIN});
  if (query.edns) {
    m.edns = dnsmsg::Edns{};
    m.edns->udp_size = query.edns->udp_size;
    m.edns->dnssec_ok = query.edns->dnssec_ok;
  }
  return m;
}

class DNSTargetValidator {
 public:
  DNSTargetValidator(const base::Context& ctx, const dnsmsg::Message& query,
                     const std::vector<base::Prefix>& prefixes, const NameserverExchange& lookup,
                     const Nameserver& upstream)
      : ctx_(ctx), query_(query), prefixes_(prefixes), lookup_(lookup), upstream_(upstream) {}

  bool TargetAllowed(const std::string& name, const Inspection& inspection) {
    std::set<std::string> visited;
    std::string current = CanonicalDNSName(name);
    for (int i = 0;; ++i) {
      if (i >= kMaxAliasChain || !visited.insert(current).second) return false;
      if (inspection.addressed.contains(current)) return true;
      auto alias = inspection.aliases.find(current);
      if (alias == inspection.aliases.end()) break;
      current = alias->second;
    }
    if (current == "." || current.empty()) return false;
    return LookupTarget(current);
  }

 private:
  enum class State { kInProgress, kAllowed, kRejected };

  bool LookupTarget(const std::string& name) {
    if (auto it = states_.find(name); it != states_.end()) return it->second == State::kAllowed;
    states_[name] = State::kInProgress;
    for (std::uint16_t type : {dnsmsg::kDNSTypeA, dnsmsg::kDNSTypeAAAA}) {
      if (budget_ <= 0) break;
      --budget_;
      ExchangeResult r = lookup_(ctx_, DNSTargetLookupRequest(name, type, query_), upstream_);
      if (r.error || !r.reply || r.reply->header.rcode != dnsmsg::kRcodeSuccess) continue;
      const Inspection found = InspectDNSResponse(*r.reply, prefixes_);
      if (!found.ok) break;
      bool targets_ok = true;
      for (const std::string& t : found.targets) {
        if (!TargetAllowed(t, found)) {
          targets_ok = false;
          break;
        }
      }
      if (!targets_ok) continue;
      // The name itself, whose own lookup is in progress and so ends a walk without an address.
      if (TargetAllowed(name, found)) {
        states_[name] = State::kAllowed;
        return true;
      }
    }
    states_[name] = State::kRejected;
    return false;
  }

  const base::Context& ctx_;
  const dnsmsg::Message& query_;
  const std::vector<base::Prefix>& prefixes_;
  const NameserverExchange& lookup_;
  const Nameserver& upstream_;
  int budget_ = kDNSTargetLookupBudget;
  std::map<std::string, State> states_;
};

}  // namespace

bool AddressAllowed(const base::Addr& addr, const std::vector<base::Prefix>& prefixes) {
  if (!addr.IsValid()) return false;
  const base::Addr a = addr.Unmap();
  for (const base::Prefix& p : prefixes) {
    if (p.Contains(a)) return true;
  }
  return false;
}

bool DNSResponseAllowedWithLookup(const base::Context& ctx, const dnsmsg::Message& query,
                                  const dnsmsg::Message& reply,
                                  const std::vector<base::Prefix>& prefixes,
                                  const NameserverExchange& lookup, const Nameserver& upstream) {
  const Inspection inspection = InspectDNSResponse(reply, prefixes);
  if (!inspection.ok) return false;
  if (reply.header.rcode != dnsmsg::kRcodeSuccess) return true;
  DNSTargetValidator validator(ctx, query, prefixes, lookup, upstream);
  for (const std::string& target : inspection.targets) {
    if (!validator.TargetAllowed(target, inspection)) return false;
  }
  return true;
}

}  // namespace cv::component::dns
