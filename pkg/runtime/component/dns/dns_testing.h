// Test doubles of the DNS package: stages that record every call and answer what the test
// configures, a response writer that keeps what is written, and query builders.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "pkg/dnsmsg/codec.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/dnsmsg/message.h"
#include "pkg/platform/platdns/manager.h"
#include "pkg/runtime/component/dns/relay.h"
#include "pkg/runtime/component/dns/response_cache.h"
#include "pkg/runtime/component/dns/stages.h"
#include "pkg/runtime/component/dns/transport.h"

namespace cv::component::dns::testing {

inline dnsmsg::Message Query(const std::string& name, std::uint16_t type = dnsmsg::kDNSTypeA,
                             std::uint16_t id = 0x4242) {
  dnsmsg::Message q;
  q.header.id = id;
  q.header.recursion_desired = true;
  q.question.push_back({name, type, dnsmsg::kClassIN});
  return q;
}

// An answer to query: one A record per address for the first question's name.
inline dnsmsg::Message Answer(const dnsmsg::Message& query, const std::string& address,
                              std::size_t copies = 1) {
  dnsmsg::Message r = dnsmsg::MakeReply(query);
  for (std::size_t i = 0; i < copies; ++i) {
    r.answer.push_back({query.question.front().name, dnsmsg::kDNSTypeA, dnsmsg::kClassIN, 60,
                        dnsmsg::AddressRdata{base::MustParseAddr(address)}});
  }
  return r;
}

// The calls of every stage, in order: "records:1.A x.", "cache:2.store x.", ...
class StageLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// What the stages answer, set by the test: names (lower case, final dot) to addresses.
struct StageAnswers {
  std::mutex mu;
  std::map<std::string, std::string> inventory;
  std::map<std::string, std::string> records;
  std::map<std::string, std::string> simple;    // the host's resolvers
  std::map<std::string, std::string> adaptive;  // relaying peers
  bool inventory_caches = true;
  std::size_t copies = 1;  // A records per answer
  // Set before the resolvers are made: their response caches are real ones on this clock.
  std::function<base::Time()> response_cache_clock;

  std::optional<std::string> Find(const std::map<std::string, std::string>& table,
                                  const dnsmsg::Message& q) {
    std::lock_guard lock(mu);
    auto it = table.find(q.question.front().name);
    if (it == table.end()) return std::nullopt;
    return it->second;
  }
};

class RecordingStages final : public ResolverStages {
 public:
  RecordingStages(std::shared_ptr<StageLog> log, std::shared_ptr<StageAnswers> answers)
      : log_(std::move(log)), answers_(std::move(answers)) {}

  std::shared_ptr<DNSRecordStore> NewRecordStore() override {
    return std::make_shared<Records>(*this, Next("records"));
  }
  std::shared_ptr<DNSResponseCache> NewResponseCache(std::size_t capacity) override {
    if (answers_->response_cache_clock) {
      return std::make_shared<ResponseCache>(capacity, answers_->response_cache_clock);
    }
    return std::make_shared<Cache>(*this, Next("cache"));
  }
  std::shared_ptr<NameserverStore> NewSimpleNameserverStore() override {
    return std::make_shared<Store>(*this, Next("simple"), false);
  }
  std::shared_ptr<NameserverStore> NewAdaptiveNameserverStore(std::string name, std::size_t,
                                                              NameserverExchange) override {
    return std::make_shared<Store>(*this, Next("adaptive-" + name), true);
  }
  std::shared_ptr<NetworkInventoryResolver> NewNetworkInventoryResolver() override {
    return std::make_shared<Inventory>(*this);
  }
  NameserverExchange PlainExchange() override {
    return [](const base::Context&, const dnsmsg::Message&, const Nameserver& ns) {
      return ExchangeResult{std::nullopt, NameserverLabel(ns), base::Error::New("no exchange")};
    };
  }

 private:
  std::string Next(const std::string& kind) {
    std::lock_guard lock(mu_);
    return kind + ":" + std::to_string(++counter_);
  }

  class Records final : public DNSRecordStore {
   public:
    Records(RecordingStages& s, std::string name) : s_(s), name_(std::move(name)) {}
    void SetRecords(const std::vector<DNSRecord>& records) override {
      s_.log_->Add(name_ + ".set " + std::to_string(records.size()));
    }
    std::optional<dnsmsg::Message> Resolve(const dnsmsg::Message& q, QueryTrace* t) override {
      s_.log_->Add(name_ + ".resolve " + q.question.front().name);
      std::optional<std::string> a = s_.answers_->Find(s_.answers_->records, q);
      Step(t, a ? "local=answered" : "local=miss");
      if (!a) return std::nullopt;
      return Answer(q, *a);
    }

   private:
    RecordingStages& s_;
    const std::string name_;
  };

  class Cache final : public DNSResponseCache {
   public:
    Cache(RecordingStages& s, std::string name) : s_(s), name_(std::move(name)) {}
    std::optional<dnsmsg::Message> Lookup(const dnsmsg::Message& q, QueryTrace* t,
                                          bool record_steps) override {
      s_.log_->Add(name_ + ".lookup " + q.question.front().name);
      std::lock_guard lock(mu_);
      auto it = entries_.find(q.question.front().name);
      if (record_steps) Step(t, it == entries_.end() ? "cache=miss" : "cache=hit");
      if (it == entries_.end()) return std::nullopt;
      dnsmsg::Message reply = it->second;
      reply.header.id = q.header.id;  // as the response cache answers
      return reply;
    }
    void Store(const dnsmsg::Message& q, const dnsmsg::Message& reply) override {
      s_.log_->Add(name_ + ".store " + q.question.front().name);
      std::lock_guard lock(mu_);
      entries_[q.question.front().name] = reply;
    }
    std::size_t Clear() override {
      s_.log_->Add(name_ + ".clear");
      std::lock_guard lock(mu_);
      return std::exchange(entries_, {}).size();
    }

   private:
    RecordingStages& s_;
    const std::string name_;
    std::mutex mu_;
    std::map<std::string, dnsmsg::Message> entries_;
  };

  class Store final : public NameserverStore {
   public:
    Store(RecordingStages& s, std::string name, bool adaptive)
        : s_(s), name_(std::move(name)), adaptive_(adaptive) {}
    bool Update(const SourceKey& source, const std::vector<Nameserver>& ns) override {
      s_.log_->Add(name_ + ".update " + source.type + ":" + source.id + " " +
                   std::to_string(ns.size()));
      return true;
    }
    // A store with answers to give has someone to ask.
    bool MayWait() const override {
      std::lock_guard lock(s_.answers_->mu);
      return !(adaptive_ ? s_.answers_->adaptive : s_.answers_->simple).empty();
    }
    StageResult Resolve(const base::Context&, const dnsmsg::Message& q, QueryTrace* t) override {
      s_.log_->Add(name_ + ".resolve " + q.question.front().name);
      std::optional<std::string> a =
          s_.answers_->Find(adaptive_ ? s_.answers_->adaptive : s_.answers_->simple, q);
      if (!a) {
        Step(t, adaptive_ ? "peers=failed" : "ns=none");
        return {};
      }
      Step(t, "10.0.0.1:53=answered");
      return {Answer(q, *a, s_.answers_->copies), {}};
    }
    std::size_t ClearLearning() override {
      s_.log_->Add(name_ + ".clear-learning");
      return adaptive_ ? 3 : 0;
    }
    void SetAnswerPolicyRejected(std::function<void()>) override {}

   private:
    RecordingStages& s_;
    const std::string name_;
    const bool adaptive_;
  };

  class Inventory final : public NetworkInventoryResolver {
   public:
    explicit Inventory(RecordingStages& s) : s_(s) {}
    void SetService(std::shared_ptr<runshared::NetworkInventoryService>) override {
      s_.log_->Add("inventory.set-service");
    }
    void Reconcile(const connectivity::ResolvedPolicySnapshot&) override {
      s_.log_->Add("inventory.reconcile");
    }
    void Close() override { s_.log_->Add("inventory.close"); }
    std::vector<NetworkInventoryZoneDiagnostic> Snapshot() const override { return {}; }
    std::optional<RouteInventoryView> RouteView(
        const connectivity::ResolvedPolicyRoute&) const override {
      return std::nullopt;
    }
    bool CanUseResponseCache(const dnsmsg::Message&, const SourceResolverContext&) const override {
      std::lock_guard lock(s_.answers_->mu);
      return s_.answers_->inventory_caches;
    }
    bool MayHandle(const dnsmsg::Message& q, const SourceResolverContext&) const override {
      return s_.answers_->Find(s_.answers_->inventory, q).has_value();
    }
    InventoryResult Resolve(const base::Context&, const dnsmsg::Message& q, QueryTrace* t,
                            const SourceResolverContext&) override {
      s_.log_->Add("inventory.resolve " + q.question.front().name);
      std::optional<std::string> a = s_.answers_->Find(s_.answers_->inventory, q);
      if (!a) return {};
      Step(t, "inventory=answered");
      return {Answer(q, *a), true, {}};
    }

   private:
    RecordingStages& s_;
  };

  const std::shared_ptr<StageLog> log_;
  const std::shared_ptr<StageAnswers> answers_;
  std::mutex mu_;
  int counter_ = 0;
};

// Keeps every message written; the addresses are the test's.
class CapturingWriter final : public ResponseWriter {
 public:
  CapturingWriter(base::AddrPort local, base::AddrPort remote, std::string network = "udp")
      : local_(local), remote_(remote), network_(std::move(network)) {}
  base::AddrPort LocalAddr() const override { return local_; }
  base::AddrPort RemoteAddr() const override { return remote_; }
  std::string Network() const override { return network_; }
  base::Result<std::size_t> Write(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mu_);
    written_.emplace_back(message.begin(), message.end());
    return message.size();
  }
  // The messages written, unpacked.
  std::vector<dnsmsg::Message> Messages() {
    std::lock_guard lock(mu_);
    std::vector<dnsmsg::Message> out;
    for (const auto& bytes : written_) out.push_back(*dnsmsg::Unpack(bytes));
    return out;
  }
  std::vector<std::size_t> Sizes() {
    std::lock_guard lock(mu_);
    std::vector<std::size_t> out;
    for (const auto& bytes : written_) out.push_back(bytes.size());
    return out;
  }
  std::vector<std::vector<std::uint8_t>> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  const base::AddrPort local_;
  const base::AddrPort remote_;
  const std::string network_;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> written_;
};

// A relay side whose answers the test sets; records the selector it was asked with.
class ScriptedRelay final : public DNSRelay {
 public:
  std::optional<DNSProxySelector> selector;  // none: extraction fails
  std::optional<dnsmsg::Message> reply;
  std::optional<std::string> refusal;
  base::Error error;

  base::Result<SelectorExtraction> ExtractDNSProxySelector(const dnsmsg::Message& q) override {
    if (!selector) return base::Error::New("no DNS proxy selector");
    return SelectorExtraction{*selector, q};
  }
  RelayQueryResult ResolveRelayQuery(const base::Context&, SourceResolverManager&,
                                     const base::Addr&, const dnsmsg::Message&, bool,
                                     const DNSProxySelector&) override {
    RelayQueryResult r;
    r.reply = reply;
    r.refusal_reason = refusal;
    r.error = error;
    return r;
  }
  base::Error AttachRelayTrace(dnsmsg::Message&, const QueryTrace*, const base::Error&) override {
    return {};
  }
  NameserverExchange RemoteRelayExchange() override {
    return [](const base::Context&, const dnsmsg::Message&, const Nameserver& ns) {
      return ExchangeResult{std::nullopt, NameserverLabel(ns), base::Error::New("no relay")};
    };
  }
};

// A host DNS manager that records adds and removals ("add 100.100.0.53:53 corvanet",
// "remove 100.100.0.53:53") and fails them while the test says so.
class FakeDNSManager final : public platdns::Manager {
 public:
  base::Error AddDNSEntry(const platdns::Entry& entry) override {
    std::lock_guard lock(mu_);
    Record("add " + entry.entry.String() + " " + entry.source);
    if (fail_add_) return base::Error::New("add refused");
    return {};
  }
  bool CanUseCustomDNSPorts() const override { return true; }
  std::string GetDNSApplierName() const override { return "fake"; }
  base::Result<std::vector<platdns::Entry>> GetDNSEntries() override {
    std::lock_guard lock(mu_);
    return entries_;
  }
  base::Result<std::vector<platdns::Resolver>> GetDNSResolvers() override {
    std::lock_guard lock(mu_);
    return resolvers_;
  }
  base::Result<std::vector<std::string>> GetDNSSearchDomains() override {
    return std::vector<std::string>{};
  }
  base::Error Recovery(const base::AddrPort& address) override {
    std::lock_guard lock(mu_);
    Record("recovery " + address.String());
    return {};
  }
  base::Error RemoveDNSEntry(const base::AddrPort& address) override {
    std::lock_guard lock(mu_);
    Record("remove " + address.String());
    if (fail_remove_) return base::Error::New("remove refused");
    return {};
  }
  base::Error WatchDNSChanges(const base::Context&, platdns::EntriesCallback,
                              platdns::WatchFailureCallback) override {
    return {};
  }

  void SetFailures(bool add, bool remove) {
    std::lock_guard lock(mu_);
    fail_add_ = add;
    fail_remove_ = remove;
  }
  void SetResolvers(std::vector<platdns::Resolver> resolvers) {
    std::lock_guard lock(mu_);
    resolvers_ = std::move(resolvers);
  }
  void SetEntries(std::vector<platdns::Entry> entries) {
    std::lock_guard lock(mu_);
    entries_ = std::move(entries);
  }
  std::vector<std::string> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // Waits (30 s at most) until n calls are recorded; then as TakeCalls.
  std::vector<std::string> AwaitCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_.size() >= n; });
    return std::exchange(calls_, {});
  }

 private:
  void Record(std::string call) {
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<platdns::Entry> entries_;
  std::vector<platdns::Resolver> resolvers_;
  bool fail_add_ = false;
  bool fail_remove_ = false;
};

}  // namespace cv::component::dns::testing
