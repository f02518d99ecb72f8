#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <set>
#include <utility>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/time.h"
#include "pkg/runtime/component/networkinventory/component.h"

namespace cv::component::networkinventory {

// What one host-discovery window gathered; fixed once the touch phase is over.
struct HostWindow {
  std::map<std::string, ScanAttachment> touched;  // address text to attachment
  std::map<std::string, platdiscovery::Neighbor> neighbors;
  std::map<std::string, ScanAttachment> neighbor_attachments;
  std::set<std::string> read;  // touched addresses whose neighbour table was read
  bool partly_failed = false;
};

// Kept out of an anonymous namespace: the member coroutines' frames hold these.
namespace naming {

inline constexpr int kTouchBatch = 128;
inline constexpr base::Duration kSettleWait = std::chrono::milliseconds(50);
inline constexpr base::Duration kNamingBudget = std::chrono::seconds(5);
inline constexpr base::Duration kPTRTimeout = std::chrono::seconds(1);
inline constexpr std::size_t kNamedHostsMax = 512;
inline constexpr std::int64_t kNamingSlotSeconds = 300;
inline constexpr std::size_t kPTRWorkers = 16;
inline constexpr std::size_t kMDNSWorkers = 4;

std::string Millis(base::Duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

std::string Names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i > 0 ? " " : "") + names[i];
  return out + "]";
}

// The usable touched hosts to name in this window, rotating by 512 every five minutes.
std::vector<std::string> SelectHosts(const HostWindow& w, base::Time now, std::size_t* usable) {
  std::vector<std::string> hosts;
  for (const auto& [address, attachment] : w.touched) {
    auto it = w.neighbors.find(address);
    if (it != w.neighbors.end() && it->second.usable) hosts.push_back(address);
  }
  std::sort(hosts.begin(), hosts.end());
  *usable = hosts.size();
  const std::size_t n = hosts.size();
  if (n == 0) return {};
  const std::size_t c = std::min(n, kNamedHostsMax);
  const std::uint64_t slot = static_cast<std::uint64_t>(now.Unix() / kNamingSlotSeconds);
  const std::size_t start = static_cast<std::size_t>((c * slot) % n);
  std::vector<std::string> selected;
  for (std::size_t j = 0; j < c; ++j) selected.push_back(hosts[(start + j) % n]);
  return selected;
}

// Workers of one naming step: their queue of items, their results and how many still run.
template <class Item, class Result>
struct WorkerSet {
  base::Mutex mu;
  std::vector<Item> items;
  std::size_t next GUARDED_BY(mu) = 0;
  std::vector<Result> results;
  int running = 0;
  std::shared_ptr<utils::Wakeup> wakeup;

  std::optional<Item> Take() {
    base::MutexLock lock(mu);
    if (next >= items.size()) return std::nullopt;
    return items[next++];
  }
  void Put(Result r) {
    base::MutexLock lock(mu);
    results.push_back(std::move(r));
  }
  void Done() {
    {
      base::MutexLock lock(mu);
      --running;
    }
    wakeup->Notify();
  }
  Task<void> Join() {
    for (;;) {
      {
        base::MutexLock lock(mu);
        if (running == 0) co_return;
      }
      co_await wakeup->Wait();
    }
  }
};

struct PTRResult {
  std::string address;
  std::vector<std::string> names;
};

struct MDNSBatch {
  ScanAttachment attachment;
  std::vector<base::Addr> addresses;
};

struct MDNSResult {
  ScanAttachment attachment;
  std::vector<platdiscovery::HostnameObservation> observations;
  std::vector<base::Addr> addresses;
  base::Error err;
};

using PTRSet = WorkerSet<std::string, PTRResult>;
using MDNSSet = WorkerSet<MDNSBatch, MDNSResult>;
using PTRLookup = std::function<Task<std::vector<std::string>>(base::Context, std::string)>;
using MDNSLookup =
    std::function<Task<base::Result<std::vector<platdiscovery::HostnameObservation>>>(base::Context,
                                                                                      MDNSBatch)>;

Task<void> PTRWorker(std::shared_ptr<PTRSet> set, base::Context ptr_ctx, base::TimeSource* clock,
                     utils::Slots* slots, PTRLookup lookup) {
  while (!ptr_ctx.Done()) {
    std::optional<std::string> address = set->Take();
    if (!address) break;
    // Lookups of all windows together stay within the component's slots.
    if (!co_await slots->Acquire(ptr_ctx)) break;
    auto [lookup_ctx, cancel] = base::WithTimeoutOn(*clock, ptr_ctx, kPTRTimeout);
    std::vector<std::string> names = co_await lookup(lookup_ctx, *address);
    cancel();
    slots->Release();
    set->Put({*address, std::move(names)});
  }
  set->Done();
}

Task<void> MDNSWorker(std::shared_ptr<MDNSSet> set, base::Context ctx, utils::Slots* slots,
                      MDNSLookup lookup) {
  while (std::optional<MDNSBatch> batch = set->Take()) {
    MDNSResult result;
    result.attachment = batch->attachment;
    result.addresses = batch->addresses;
    if (!co_await slots->Acquire(ctx)) {
      result.err = ctx.Err();
    } else {
      base::Result<std::vector<platdiscovery::HostnameObservation>> found =
          co_await lookup(ctx, *batch);
      slots->Release();
      if (found.ok()) {
        result.observations = std::move(*found);
      } else {
        result.err = found.error();
      }
    }
    set->Put(std::move(result));
  }
  set->Done();
}

base::Addr Plain4(const base::Addr& a) { return a.Is4In6() ? a.Unmap() : a; }

TargetRecord* FindRecord(PersistedInventory& cache, const std::string& id) {
  if (!cache.targets) return nullptr;
  auto it = cache.targets->find(id);
  return it != cache.targets->end() && it->second ? &*it->second : nullptr;
}

}  // namespace naming

using namespace naming;

bool MdnsObservationInBatch(const platdiscovery::HostnameObservation& observation,
                            const ScanAttachment& attachment,
                            const std::vector<base::Addr>& addresses) {
  const base::Addr address = Plain4(observation.address);
  if (!address.Is4() || !attachment.prefix.Contains(address)) return false;
  return std::any_of(addresses.begin(), addresses.end(),
                     [&](const base::Addr& a) { return Plain4(a) == address; });
}

Task<HostnameMap> Component::LookupPTRNames(base::Context ctx, const HostWindow& w, base::Time now,
                                            const ScanCandidate& candidate) {
  const base::Time start = Now();
  const std::string& network = candidate.destination.id;
  std::size_t usable = 0;
  std::vector<std::string> selected = SelectHosts(w, now, &usable);
  if (selected.empty()) {
    log().Tracef("Skipping PTR discovery without usable hosts (network={})", network);
    co_return HostnameMap{};
  }
  const std::size_t workers = std::min(selected.size(), kPTRWorkers);
  log().Tracef(
      "Starting PTR discovery (network={}, usableHosts={}, selected={}, workers={}, budget={})",
      network, usable, selected.size(), workers, base::FormatDuration(kNamingBudget));
  auto [ptr_ctx, cancel] = base::WithTimeoutOn(*clock_, ctx, kNamingBudget);
  auto set = std::make_shared<PTRSet>();
  set->items = selected;
  set->running = static_cast<int>(workers);
  set->wakeup = utils::Wakeup::New(co_await boost::asio::this_coro::executor);
  std::shared_ptr<Component> self = shared_from_this();
  PTRLookup lookup = [self, &w, &candidate](base::Context lookup_ctx,
                                            std::string address) -> Task<std::vector<std::string>> {
    const ScanAttachment& attachment = w.touched.at(address);
    auto resolvers = candidate.resolvers.find(attachment.interface_name);
    return self->scanner_->LookupPTR(lookup_ctx, attachment, w.neighbors.at(address).address,
                                     resolvers == candidate.resolvers.end()
                                         ? std::vector<platdiscovery::Resolver>{}
                                         : resolvers->second);
  };
  for (std::size_t i = 0; i < workers; ++i) {
    boost::asio::co_spawn(boost::asio::make_strand(io_),
                          PTRWorker(set, ptr_ctx, clock_.get(), &ptr_slots_, lookup),
                          boost::asio::detached);
  }
  co_await set->Join();
  HostnameMap names;
  for (PTRResult& r : set->results) {
    std::vector<std::string> kept = ValidHostnames(r.names);
    log().Sillyf("PTR discovery result (network={}, address={}, names={})", network, r.address,
                 Names(kept));
    names[r.address] = std::move(kept);
  }
  log().Tracef(
      "PTR discovery completed (network={}, selected={}, completed={}, timedOut={}, duration={})",
      network, selected.size(), names.size(), ptr_ctx.Done(), Millis(Now().Sub(start)));
  cancel();
  co_return names;
}

Task<HostnameMap> Component::LookupMDNSNames(base::Context ctx, const HostWindow& w, base::Time now,
                                             const ScanCandidate& candidate) {
  const base::Time start = Now();
  const std::string& network = candidate.destination.id;
  std::size_t usable = 0;
  std::vector<std::string> selected = SelectHosts(w, now, &usable);
  if (selected.empty()) co_return HostnameMap{};
  std::set<std::string> unnamed;
  {
    base::ReaderLock lock(mu_);
    const TargetRecord* record = nullptr;
    if (cache_.targets) {
      auto it = cache_.targets->find(candidate.target_id);
      if (it != cache_.targets->end() && it->second) record = &*it->second;
    }
    for (const std::string& address : selected) {
      const DeviceRecord* device = nullptr;
      if (record != nullptr) {
        auto it = record->devices.find(DeviceID(candidate.target_id, address));
        if (it != record->devices.end() && it->second) device = &*it->second;
      }
      if (device == nullptr || device->hostnames.empty()) unnamed.insert(address);
    }
  }
  if (unnamed.empty()) {
    log().Tracef("Skipping mDNS discovery without unnamed hosts (network={})", network);
    co_return HostnameMap{};
  }
  std::map<std::string, MDNSBatch> batches;
  for (const std::string& address : selected) {
    if (!unnamed.contains(address)) continue;
    const ScanAttachment& attachment = w.touched.at(address);
    MDNSBatch& batch = batches[AttachmentKey(attachment)];
    batch.attachment = attachment;
    batch.addresses.push_back(w.neighbors.at(address).address);
  }
  const std::size_t workers = std::min(batches.size(), kMDNSWorkers);
  log().Tracef("Starting mDNS discovery (network={}, unnamedHosts={}, attachments={}, workers={})",
               network, unnamed.size(), batches.size(), workers);
  auto set = std::make_shared<MDNSSet>();
  for (auto& [key, batch] : batches) set->items.push_back(std::move(batch));
  set->running = static_cast<int>(workers);
  set->wakeup = utils::Wakeup::New(co_await boost::asio::this_coro::executor);
  std::shared_ptr<Component> self = shared_from_this();
  MDNSLookup lookup = [self](base::Context lookup_ctx, MDNSBatch batch)
      -> Task<base::Result<std::vector<platdiscovery::HostnameObservation>>> {
    return self->scanner_->DiscoverMDNS(lookup_ctx, batch.attachment, batch.addresses);
  };
  for (std::size_t i = 0; i < workers; ++i) {
    boost::asio::co_spawn(boost::asio::make_strand(io_), MDNSWorker(set, ctx, &mdns_slots_, lookup),
                          boost::asio::detached);
  }
  co_await set->Join();
  HostnameMap names;
  int failures = 0;
  for (const MDNSResult& r : set->results) {
    if (r.err) {
      log().Tracef("mDNS discovery failed (network={}, interface={}, error={})", network,
                   r.attachment.interface_name, r.err.Message());
      ++failures;
    }
    for (const platdiscovery::HostnameObservation& o : r.observations) {
      const std::string address = Plain4(o.address).String();
      if (!MdnsObservationInBatch(o, r.attachment, r.addresses) || !unnamed.contains(address)) {
        continue;
      }
      // The names come from any device on the LAN: only the valid ones reach the log.
      const std::vector<std::string> kept = ValidHostnames(o.names);
      names[address] = MergeStrings(names[address], kept);
      log().Sillyf("mDNS discovery result (network={}, address={}, names={})", network, address,
                   Names(kept));
    }
  }
  log().Tracef(
      "mDNS discovery completed (network={}, attachments={}, failures={}, namedHosts={}, "
      "duration={})",
      network, set->results.size(), failures, names.size(), Millis(Now().Sub(start)));
  co_return names;
}

Task<bool> Component::ScanHosts(base::Context ctx, std::string signature, ScanCandidate candidate) {
  using namespace boost::asio::experimental::awaitable_operators;
  const base::Time start = Now();
  const std::string network = candidate.destination.id;
  std::string position;
  {
    base::ReaderLock lock(mu_);
    if (const TargetRecord* r = FindRecord(cache_, candidate.target_id)) {
      position = r->address_position;
    }
  }
  const std::vector<ScanAttachment>& attachments = candidate.Attachments();
  auto [window, total] = AddressWindowAfter(attachments, position, kAddressWindowLimit);
  if (window.empty()) {
    log().Debugf("Host discovery has no usable addresses (network={}, attachments={})", network,
                 attachments.size());
    candidate.unsupported = "no_usable_ipv4_addresses";
    ReconcileUnsupported(candidate);
    co_return true;
  }
  log().Tracef("Starting host discovery window (network={}, addresses={}, total={}, position={})",
               network, window.size(), total, base::Quote(position));

  HostWindow w;
  for (std::size_t first = 0; first < window.size(); first += kTouchBatch) {
    const std::size_t last = std::min(window.size(), first + kTouchBatch);
    std::map<std::string, ScanAttachment> batch_touched;
    for (std::size_t i = first; i < last; ++i) {
      const ScanAddress& a = window[i];
      if (base::Error err = co_await udp_limiter_.Wait(ctx)) {
        log().Tracef("Host discovery rate-limit wait stopped (network={}, error={})", network,
                     err.Message());
        co_return false;
      }
      const std::string text = a.address.String();
      if (base::Error err = co_await scanner_->Touch(ctx, a.attachment, a.address)) {
        log().Sillyf("Discovery UDP touch failed (network={}, interface={}, address={}, error={})",
                     network, a.attachment.interface_name, text, err.Message());
        continue;
      }
      w.touched[text] = a.attachment;
      batch_touched[text] = a.attachment;
      log().Sillyf("Discovery UDP touch succeeded (network={}, interface={}, address={})", network,
                   a.attachment.interface_name, text);
    }
    if (batch_touched.empty()) continue;
    if (!co_await utils::AsyncSleepOn(*clock_, ctx, kSettleWait)) co_return false;
    std::set<std::string> keys;
    for (const auto& [address, attachment] : batch_touched) keys.insert(AttachmentKey(attachment));
    for (const ScanAttachment& attachment : attachments) {
      const std::string key = AttachmentKey(attachment);
      if (!keys.contains(key)) continue;
      base::Result<std::vector<platdiscovery::Neighbor>> entries =
          co_await scanner_->Neighbors(ctx, attachment);
      if (!entries.ok()) {
        log().Tracef(
            "Reading discovery neighbors failed (network={}, interface={}, prefix={}, error={})",
            network, attachment.interface_name, attachment.prefix.String(),
            entries.error().Message());
        w.partly_failed = true;
        continue;
      }
      log().Tracef("Read discovery neighbors (network={}, interface={}, prefix={}, entries={})",
                   network, attachment.interface_name, attachment.prefix.String(), entries->size());
      for (const auto& [address, a] : batch_touched) {
        if (AttachmentKey(a) == key) w.read.insert(address);
      }
      for (const platdiscovery::Neighbor& entry : *entries) {
        const std::string address = entry.address.String();
        if (!ValidObservation(attachment.prefix, entry)) {
          log().Sillyf("Discovery neighbor ignored (network={}, interface={}, address={}, mac={})",
                       network, attachment.interface_name, address, entry.mac);
          continue;
        }
        auto it = w.neighbors.find(address);
        if (it == w.neighbors.end() || !it->second.usable || entry.usable) {
          w.neighbors[address] = entry;
          w.neighbor_attachments[address] = attachment;
        }
        log().Sillyf(
            "Discovery neighbor accepted (network={}, interface={}, address={}, mac={}, "
            "usable={})",
            network, attachment.interface_name, address, entry.mac, entry.usable);
      }
    }
  }

  auto [naming_ctx, end_naming] = base::WithTimeoutOn(*clock_, ctx, kNamingBudget);
  const base::Time naming_now = Now();
  auto [ptr_names, mdns_names] = co_await (LookupPTRNames(naming_ctx, w, naming_now, candidate) &&
                                           LookupMDNSNames(naming_ctx, w, naming_now, candidate));
  end_naming();
  const HostnameMap names = MergeHostnameMaps(ptr_names, mdns_names);
  if (ctx.Done()) co_return false;

  const base::Time now = Now();
  base::MutexLock lock(mu_);
  TargetRecord* record = FindRecord(cache_, candidate.target_id);
  if (record == nullptr || record->candidate_signature != signature) {
    lock.Unlock();
    log().Tracef("Discarding stale host discovery results (network={})", network);
    co_return false;
  }
  const std::string public_before = PublicDigest(record);
  candidate.destination_name = record->destination.name;
  EnsureTarget(cache_, candidate);
  int online = 0;
  int offline = 0;
  for (const auto& [address, attachment] : w.touched) {
    auto n = w.neighbors.find(address);
    if (n != w.neighbors.end() && n->second.usable) {
      auto named = names.find(address);
      ObserveNeighbor(*record, n->second, true, attachment,
                      named == names.end() ? std::vector<std::string>{} : named->second, now);
      ++online;
    } else if (w.read.contains(address)) {
      auto d = record->devices.find(DeviceID(record->target_id, address));
      if (d != record->devices.end() && d->second && MarkDeviceMissed(*d->second, now)) {
        ++offline;
      }
    }
  }
  ReconcileSuperseded(*record, now);
  for (const auto& [address, entry] : w.neighbors) {
    if (w.touched.contains(address) || !entry.usable) continue;
    ObserveNeighbor(*record, entry, false, w.neighbor_attachments.at(address), {}, now);
  }
  record->address_position = ScanAddressKey(window.back());
  record->address_cycle_scanned =
      std::min<std::uint64_t>(record->address_cycle_scanned + window.size(), total);
  record->host_coverage_complete = record->address_cycle_scanned >= total;
  record->scan.state = "ready";
  if (w.touched.size() < window.size() || w.partly_failed) {
    record->scan.state = "degraded";
    record->scan.diagnostic = "partial_probe_failure";
  }
  record->scan.last_host_scan_at = now;
  ReconcileEndpointCoverage(*record, candidate);
  record->scan.unsupported_protocols =
      candidate.unsupported_protocols.value_or(std::vector<std::string>{});
  if (record->scan.state == "ready") {
    record->scan.diagnostic = candidate.ipv6_partial ? "ipv6_unsupported" : "";
  }
  ApplyCoverageRule(*record, candidate, now);
  PruneAged(*record, now);
  if (PublicDigest(record) != public_before) ++cache_.generation;
  MarkDirtyLocked();
  std::size_t devices = 0;
  std::size_t services = 0;
  for (const auto& [id, device] : record->devices) {
    if (!device) continue;
    ++devices;
    services += device->services.size();
  }
  const std::string state = record->scan.state;
  const std::string coverage = record->scan.coverage;
  const std::uint64_t progress = record->address_cycle_scanned;
  lock.Unlock();
  std::size_t named = 0;
  for (const auto& [address, list] : names) named += list.empty() ? 0 : 1;
  log().Debugf(
      "Host discovery completed (network={}, attempted={}, touched={}, neighbors={}, online={}, "
      "offline={}, named={}, devices={}, services={}, progress={}/{}, state={}, coverage={}, "
      "duration={})",
      network, window.size(), w.touched.size(), w.neighbors.size(), online, offline, named, devices,
      services, progress, total, state, coverage, Millis(Now().Sub(start)));
  co_return true;
}

}  // namespace cv::component::networkinventory
