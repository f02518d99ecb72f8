#include "pkg/runtime/component/dns/names.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "pkg/dnsmsg/name.h"

namespace cv::component::dns {
namespace {

bool IsSelf(const base::AddrPort& addr, const std::vector<base::Addr>& self) {
  const base::Addr a = addr.Addr().Unmap();
  return std::any_of(self.begin(), self.end(),
                     [&](const base::Addr& s) { return s.IsValid() && s.Unmap() == a; });
}

Nameserver SystemNameserver(const base::AddrPort& addr) {
  Nameserver ns;
  ns.addr = addr;
  ns.transports = {"udp", "tcp"};
  return ns;
}

}  // namespace

std::string NameserverLabel(const Nameserver& ns) {
  std::string label = ns.addr.String();
  if (!ns.peer_serial.empty()) label += "@" + ns.peer_serial;
  return label;
}

std::vector<std::string> NormalizeDNSSuffixSlice(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& text : texts) {
    std::string s = base::ToLower(base::TrimSpace(text));
    if (s.empty() || s == ".") continue;
    if (s.back() != '.') s.push_back('.');
    if (seen.insert(s).second) out.push_back(std::move(s));
  }
  return out;
}

bool IsSingleLabel(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return !name.empty() && name.find('.') == std::string_view::npos;
}

void RewriteExpandedNames(dnsmsg::Message& reply, std::string_view expanded,
                          std::string_view asked) {
  for (dnsmsg::Question& q : reply.question) {
    if (dnsmsg::EqualNames(q.name, expanded)) q.name = std::string(asked);
  }
  for (dnsmsg::Record& r : reply.answer) {
    if (dnsmsg::EqualNames(r.name, expanded)) r.name = std::string(asked);
  }
}

std::vector<Nameserver> ConvertPlatDNSResolversToNameservers(
    const std::vector<platdns::Resolver>& resolvers, const std::vector<base::Addr>& self) {
  std::vector<Nameserver> out;
  std::set<std::string> seen;
  for (const platdns::Resolver& r : resolvers) {
    if (r.source == kHostEntrySource || IsSelf(r.entry, self)) continue;
    Nameserver ns = SystemNameserver(r.entry);
    ns.match_domains = NormalizeDNSSuffixSlice(r.match_domains);
    ns.search_domains = NormalizeDNSSuffixSlice(r.search_domains);
    const std::string key =
        fmt::format("{}|{}|{}", r.entry.String(), fmt::join(ns.match_domains, ","),
                    fmt::join(ns.search_domains, ","));
    if (seen.insert(key).second) out.push_back(std::move(ns));
  }
  return out;
}

std::vector<Nameserver> NameserversFromEntries(const std::vector<platdns::Entry>& entries,
                                               const std::vector<base::Addr>& self) {
  std::vector<Nameserver> out;
  std::set<base::AddrPort> seen;
  for (const platdns::Entry& e : entries) {
    if (e.source == kHostEntrySource || IsSelf(e.entry, self)) continue;
    if (seen.insert(e.entry).second) out.push_back(SystemNameserver(e.entry));
  }
  return out;
}

}  // namespace cv::component::dns
