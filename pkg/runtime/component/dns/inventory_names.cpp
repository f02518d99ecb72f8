#include "pkg/runtime/component/dns/inventory_names.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/runtime/component/dns/inventory_domain.h"
#include "pkg/runtime/component/dns/inventory_mirror.h"
#include "pkg/runtime/component/dns/inventory_wait_budget.h"

namespace cv::component::dns {
namespace {

constexpr std::uint16_t kInventoryTypeAny = 255;
constexpr base::Duration kInventoryMissWait = std::chrono::seconds(2);

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The 12 hex digits of a MAC-48, lower case; empty when text is none of its three forms.
std::string MAC48Digits(std::string_view text) {
  std::size_t group = 0;
  char sep = 0;
  if (text.size() == 17 && (text[2] == ':' || text[2] == '-')) {
    group = 2;
    sep = text[2];
  } else if (text.size() == 14 && text[4] == '.') {
    group = 4;
    sep = '.';
  } else {
    return {};
  }
  std::string digits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % (group + 1) == group) {
      if (text[i] != sep) return {};
    } else if (!IsHexDigit(text[i])) {
      return {};
    } else {
      digits.push_back(text[i]);
    }
  }
  return base::ToLower(digits);
}

bool EndsWithLabel(std::string_view name, std::string_view domain) {
  return name.size() > domain.size() && name.ends_with(domain) &&
         name[name.size() - domain.size() - 1] == '.';
}

bool UnderDomain(std::string_view name, std::string_view domain) {
  return name == domain || EndsWithLabel(name, domain);
}

// TrimSpace, without decoding when both ends are printable ASCII (every space is not).
std::string_view InventoryTrimSpace(std::string_view text) {
  const auto printable = [](char c) { return c > ' ' && c < 0x7f; };
  if (!text.empty() && printable(text.front()) && printable(text.back())) return text;
  return base::TrimSpace(text);
}

// The first question's name, trimmed, without its one final dot; empty without a question.
std::string_view InventoryRawQueryName(const dnsmsg::Message& query) {
  if (query.question.empty()) return {};
  std::string_view name = InventoryTrimSpace(query.question.front().name);
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

// Aliases are ASCII, so ASCII case is all a name may differ in from one.
std::string InventoryLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool InventoryFoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether some binding of the source may hold name: the name equals its domain or lies below
// it, ignoring ASCII case and the dots and white space around the domain. Nothing matches
// otherwise, so most names outside every zone leave here, without a lock or an allocation.
bool MayBeInventoryName(std::string_view name, const std::vector<NetworkZoneBinding>& zones) {
  for (const NetworkZoneBinding& b : zones) {
    std::string_view d = InventoryTrimSpace(b.domain);
    while (!d.empty() && d.front() == '.') d.remove_prefix(1);
    while (!d.empty() && d.back() == '.') d.remove_suffix(1);
    if (d.empty() || name.size() < d.size()) continue;
    const std::string_view tail = name.substr(name.size() - d.size());
    if (InventoryFoldEqual(tail, d) &&
        (name.size() == d.size() || name[name.size() - d.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// Whether b's domain, by the domain rule, is exactly domain (which is normalised).
bool BindingDomainIs(const NetworkZoneBinding& b, const std::string& domain) {
  return b.domain == domain || NormalizeNetworkInventoryDomain(b.domain) == domain;
}

bool SameNetwork(const std::vector<const NetworkZoneBinding*>& bindings) {
  return std::all_of(bindings.begin(), bindings.end(), [&](const NetworkZoneBinding* b) {
    return b->network_id == bindings.front()->network_id;
  });
}

// The fallback match on the source's own bindings: those of the longest domain above name.
std::vector<const NetworkZoneBinding*> LongestOwnBindings(
    const std::string& name, const std::vector<NetworkZoneBinding>& zones) {
  std::vector<const NetworkZoneBinding*> out;
  std::size_t longest = 0;
  for (const NetworkZoneBinding& b : zones) {
    const std::optional<std::string> domain = NormalizeNetworkInventoryDomain(b.domain);
    if (!domain || !UnderDomain(name, *domain)) continue;
    if (domain->size() > longest) {
      out.clear();
      longest = domain->size();
    }
    if (domain->size() == longest) out.push_back(&b);
  }
  return out;
}

struct InventoryLookup {
  std::vector<base::Addr> addresses;  // ascending
  bool all_valid = false;
};

// In one of the IPv4 prefixes of the bindings; their form, order and repeats do not matter.
bool PermittedInventoryAddress(const std::optional<base::Addr>& addr,
                               const std::vector<const NetworkZoneBinding*>& bindings) {
  if (!addr) return false;
  for (const NetworkZoneBinding* b : bindings) {
    for (const base::Prefix& p : b->permitted_prefixes) {
      if (p.IsValid() && p.Addr().Is4() && p.Contains(*addr)) return true;
    }
  }
  return false;
}

InventoryLookup ResolveNetworkInventorySnapshots(
    const std::vector<std::shared_ptr<NetworkInventoryView>>& views, const std::string& name,
    base::Time now, const std::vector<const NetworkZoneBinding*>& bindings) {
  InventoryLookup out;
  out.all_valid = !views.empty();
  std::vector<base::Addr>& found = out.addresses;
  const std::string& domain = bindings.front()->domain;
  auto consider = [&](const IndexedInventory& inv, std::uint32_t i) {
    const networkinventory::Device& d = inv.devices[i];
    if (d.state == "online" && PermittedInventoryAddress(inv.ipv4[i], bindings)) {
      found.push_back(*inv.ipv4[i]);
    }
  };
  for (const std::shared_ptr<NetworkInventoryView>& view : views) {
    const NetworkInventoryViewCopy copy = view->Copy(now);
    if (!copy.valid || !copy.inventory) {
      out.all_valid = false;
      continue;
    }
    const IndexedInventory& inv = *copy.inventory;
    if (inv.domain == domain) {
      if (auto it = inv.aliases.find(name); it != inv.aliases.end()) {
        for (std::uint32_t i : it->second) consider(inv, i);
      }
      continue;
    }
    // Fetched while the network had another domain: the aliases are worked out here.
    for (std::uint32_t i = 0; i < inv.devices.size(); ++i) {
      const std::vector<std::string> aliases =
          NetworkInventoryDeviceAliases(inv.devices[i], domain);
      if (std::find(aliases.begin(), aliases.end(), name) != aliases.end()) consider(inv, i);
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return out;
}

dnsmsg::Message InventoryResponse(const dnsmsg::Message& query, std::uint16_t rcode) {
  dnsmsg::Message reply = dnsmsg::MakeReply(query);
  reply.header.authoritative = true;
  reply.header.recursion_available = true;
  reply.header.rcode = rcode;
  reply.additional.clear();
  reply.authority.clear();
  return reply;
}

InventoryResult Handled(dnsmsg::Message reply, QueryTrace* trace, std::string_view step) {
  if (trace != nullptr) Step(trace, std::string(step));
  return {std::move(reply), true, {}};
}

InventoryResult AnswerNetworkInventoryName(const dnsmsg::Message& query,
                                           const std::vector<base::Addr>& addresses,
                                           QueryTrace* trace) {
  dnsmsg::Message reply = InventoryResponse(query, dnsmsg::kRcodeSuccess);
  const dnsmsg::Question& q = query.question.front();
  if (q.type != dnsmsg::kDNSTypeA && q.type != kInventoryTypeAny) {
    return Handled(std::move(reply), trace, "inventory=NODATA");
  }
  for (const base::Addr& a : addresses) {
    reply.answer.push_back(dnsmsg::Record{q.name, dnsmsg::kDNSTypeA, q.klass, kInventoryAnswerTTL,
                                          dnsmsg::AddressRdata{a}});
  }
  return Handled(std::move(reply), trace, "inventory=answered");
}

// Waits for every queue (repeats and empty ones skipped) under one limit of the injected clock.
void WaitForNetworkInventoryRefresh(const base::Context& ctx, base::TimeSource& clock,
                                    const std::vector<std::shared_ptr<RefreshDone>>& queues) {
  if (std::all_of(queues.begin(), queues.end(), [](const auto& q) { return !q; })) return;
  auto [limited, cancel] = base::WithTimeoutOn(clock, ctx, kInventoryMissWait);
  std::set<const RefreshDone*> seen;
  for (const std::shared_ptr<RefreshDone>& q : queues) {
    if (!q || !seen.insert(q.get()).second) continue;
    if (!q->Wait(limited)) break;
  }
  cancel();
}

}  // namespace

std::optional<std::string> NetworkInventoryMACAlias(std::string_view mac,
                                                    const std::string& domain) {
  const std::string digits = MAC48Digits(base::TrimSpace(mac));
  if (digits.empty()) return std::nullopt;
  return digits + "." + domain;
}

std::optional<std::string> NetworkInventoryAlias(std::string_view hostname,
                                                 const std::string& domain) {
  std::string_view h = base::TrimSpace(hostname);
  while (!h.empty() && h.front() == '.') h.remove_prefix(1);
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  const std::optional<std::string> zone = NormalizeNetworkInventoryDomain(domain);
  if (!zone || h.empty()) return std::nullopt;
  std::string host = base::ToLower(h);
  if (UnderDomain(host, *zone)) return NormalizeNetworkInventoryDomain(host);
  std::string_view rest = host;
  if (rest.ends_with(".local")) {
    rest.remove_suffix(6);
  } else if (rest.find('.') != std::string_view::npos) {
    return std::nullopt;
  }
  if (rest.empty()) return std::nullopt;
  const std::optional<std::string> label = NormalizeNetworkInventoryDomain(rest);
  if (!label) return std::nullopt;
  return *label + "." + *zone;
}

std::vector<std::string> NetworkInventoryDeviceAliases(const networkinventory::Device& device,
                                                       const std::string& domain) {
  std::vector<std::string> out;
  auto add = [&](std::optional<std::string> alias) {
    if (alias && std::find(out.begin(), out.end(), *alias) == out.end()) {
      out.push_back(std::move(*alias));
    }
  };
  add(NetworkInventoryMACAlias(device.mac, domain));
  for (const std::string& h : device.hostnames) add(NetworkInventoryAlias(h, domain));
  return out;
}

std::shared_ptr<const IndexedInventory> IndexInventory(
    std::vector<networkinventory::Device> devices, std::string domain) {
  auto inv = std::make_shared<IndexedInventory>();
  inv->domain = std::move(domain);
  inv->devices = std::move(devices);
  inv->ipv4.reserve(inv->devices.size());
  for (std::uint32_t i = 0; i < inv->devices.size(); ++i) {
    const networkinventory::Device& d = inv->devices[i];
    base::Result<base::Addr> addr = base::ParseAddr(d.address);
    inv->ipv4.push_back(addr.ok() && addr->Is4() ? std::optional<base::Addr>(*addr) : std::nullopt);
    for (std::string& alias : NetworkInventoryDeviceAliases(d, inv->domain)) {
      inv->aliases[std::move(alias)].push_back(i);
    }
  }
  return inv;
}

std::vector<const NetworkZoneBinding*> NetworkInventoryMirror::MatchingBindingsLocked(
    const std::string& name, const SourceResolverContext& context) const {
  if (name.empty() || context.network_zones.empty()) return {};
  for (const NetworkInventoryDomainIndexEntry& entry : *domains_) {
    if (!UnderDomain(name, entry.domain)) continue;
    std::vector<const NetworkZoneBinding*> out;
    for (const NetworkZoneBinding& b : context.network_zones) {
      if (std::binary_search(entry.network_ids.begin(), entry.network_ids.end(), b.network_id) &&
          BindingDomainIs(b, entry.domain)) {
        out.push_back(&b);
      }
    }
    if (!out.empty()) return out;
  }
  return LongestOwnBindings(name, context.network_zones);
}

std::vector<std::shared_ptr<NetworkInventoryView>> NetworkInventoryMirror::ViewsForBindingsLocked(
    const std::vector<const NetworkZoneBinding*>& bindings) const {
  std::vector<std::shared_ptr<NetworkInventoryView>> out;
  const NetworkZoneBinding& first = *bindings.front();
  if (!snapshot_ || snapshot_->generation != first.connectivity_generation) return out;
  const auto zone = zones_.find(first.network_id);
  if (zone == zones_.end() || zone->second.domain != first.domain) return out;
  out.reserve(zone->second.views.size());
  for (const NetworkZoneBinding* b : bindings) {
    for (const NetworkInventoryViewKey& key : b->views) {
      auto it = zone->second.views.find(key);
      if (it != zone->second.views.end() &&
          std::find(out.begin(), out.end(), it->second) == out.end()) {
        out.push_back(it->second);
      }
    }
  }
  return out;
}

bool NetworkInventoryMirror::CanUseResponseCache(const dnsmsg::Message& query,
                                                 const SourceResolverContext& context) const {
  const std::string_view raw = InventoryRawQueryName(query);
  if (!MayBeInventoryName(raw, context.network_zones)) return false;
  const std::string name = InventoryLowerAscii(raw);
  base::ReaderLock lock(mu_);
  const std::vector<const NetworkZoneBinding*> bindings = MatchingBindingsLocked(name, context);
  return !bindings.empty() && SameNetwork(bindings) && !ViewsForBindingsLocked(bindings).empty();
}

bool NetworkInventoryMirror::MayHandle(const dnsmsg::Message& query,
                                       const SourceResolverContext& context) const {
  return MayBeInventoryName(InventoryRawQueryName(query), context.network_zones);
}

InventoryResult NetworkInventoryMirror::Resolve(const base::Context& ctx,
                                                const dnsmsg::Message& query, QueryTrace* trace,
                                                const SourceResolverContext& context) {
  const std::string_view raw = InventoryRawQueryName(query);
  if (!MayBeInventoryName(raw, context.network_zones)) return {};
  const std::string name = InventoryLowerAscii(raw);
  std::vector<const NetworkZoneBinding*> bindings;
  std::vector<std::shared_ptr<NetworkInventoryView>> views;
  {
    base::ReaderLock lock(mu_);
    bindings = MatchingBindingsLocked(name, context);
    if (!bindings.empty() && SameNetwork(bindings)) views = ViewsForBindingsLocked(bindings);
  }
  if (bindings.empty()) return {};
  if (!SameNetwork(bindings)) {
    return Handled(InventoryResponse(query, dnsmsg::kRcodeServerFailure), trace,
                   "inventory=SERVFAIL(conflict)");
  }
  const NetworkZoneBinding& binding = *bindings.front();
  if (views.empty()) {
    return Handled(InventoryResponse(query, dnsmsg::kRcodeServerFailure), trace,
                   "inventory=SERVFAIL(stale-policy)");
  }
  if (name == binding.domain) {
    return Handled(InventoryResponse(query, dnsmsg::kRcodeSuccess), trace,
                   "inventory=NODATA(apex)");
  }
  InventoryLookup found = ResolveNetworkInventorySnapshots(views, name, clock_->Now(), bindings);
  if (!found.addresses.empty()) return AnswerNetworkInventoryName(query, found.addresses, trace);

  std::vector<std::shared_ptr<RefreshDone>> queues;
  for (const std::shared_ptr<NetworkInventoryView>& view : views) {
    queues.push_back(StartRefresh(binding.network_id, view, true));
  }
  // Beyond its endpoint's share of waiting workers a miss is judged at once.
  InventoryWaitBudget* budget = InventoryWaitBudgetOf(ctx);
  if (!budget || budget->TryAcquire()) {
    WaitForNetworkInventoryRefresh(ctx, *clock_, queues);
    if (budget) budget->Release();
  }
  bool current = false;
  {
    base::ReaderLock lock(mu_);
    current = snapshot_ && snapshot_->generation == binding.connectivity_generation;
  }
  if (!current) {
    return Handled(InventoryResponse(query, dnsmsg::kRcodeServerFailure), trace,
                   "inventory=SERVFAIL(policy-changed)");
  }
  found = ResolveNetworkInventorySnapshots(views, name, clock_->Now(), bindings);
  if (!found.addresses.empty()) return AnswerNetworkInventoryName(query, found.addresses, trace);
  if (found.all_valid) {
    return Handled(InventoryResponse(query, dnsmsg::kRcodeNameError), trace, "inventory=NXDOMAIN");
  }
  return Handled(InventoryResponse(query, dnsmsg::kRcodeServerFailure), trace,
                 "inventory=SERVFAIL(no-cache)");
}

}  // namespace cv::component::dns
