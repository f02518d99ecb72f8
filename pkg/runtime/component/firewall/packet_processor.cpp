#include "pkg/runtime/component/firewall/packet_processor.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_block_cache.h"
#include "pkg/platform/platct/errors.h"
#include "pkg/platform/platct/flow_timeouts.h"
#include "pkg/platform/platfw/mss_clamp.h"
#include "pkg/platform/platnat/errors.h"
#include "pkg/runtime/runshared/diagnostics/nat_diagnostics.h"

namespace cv::component::firewall {
namespace {

constexpr int kTransactionAttempts = 8;
constexpr auto kSweepPeriod = std::chrono::seconds(10);

platct::FlowTimeouts ProcessorFlowTimeouts() {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  return {.tcp_handshake = seconds(30),
          .tcp_established = hours(1),
          .tcp_closing = minutes(2),
          .tcp_closed = seconds(10),
          .udp = seconds(60),
          .icmp_echo = seconds(30),
          .numeric = seconds(30)};
}

std::vector<platfw::Rule> AllowAllFirewallRules() {
  return {{.family = platpacket::kFamilyIPv4,
           .src = base::MustParsePrefix("0.0.0.0/0"),
           .dst = base::MustParsePrefix("0.0.0.0/0")},
          {.family = platpacket::kFamilyIPv6,
           .src = base::MustParsePrefix("::/0"),
           .dst = base::MustParsePrefix("::/0")}};
}

bool SameRule(const platfw::Rule& a, const platfw::Rule& b) {
  return a.family == b.family && a.src == b.src && a.dst == b.dst && a.service == b.service &&
         a.policy_refs == b.policy_refs;
}

bool SameRules(const std::vector<platfw::Rule>& a, const std::vector<platfw::Rule>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), SameRule);
}

bool IsConflict(const base::Error& err) { return base::Is(err, platct::ErrTransactionConflict); }

// The bytes saved for Abort, reused by every packet of the thread.
std::vector<std::uint8_t>& SavedBytes() {
  thread_local std::vector<std::uint8_t> saved;
  return saved;
}

}  // namespace

// One packet's pass through ProcessTransaction; lives on the packet thread's stack.
struct FirewallPacketProcessor::PacketWork {
  plattun::PacketContext& context;
  // The context's parse the decision is made on. Apply invalidates it, and only the steps before
  // Apply's rewrite read it.
  const platpacket::Packet& packet;
  // The source NAT's preparation, made in place; only its Prepared is read once it succeeded.
  platnat::PrepareResult nat{};
  bool clamp = false;        // an outbound SYN whose MSS the tunnel MTU may lower
  bool bytes_saved = false;  // Apply saved the bytes for Abort
};

// The packet lock and the held transaction of one pass over a batch. The transaction is
// published before the lock is released.
class FirewallBatchWork final : public plattun::BatchWork {
 public:
  explicit FirewallBatchWork(platfw::WriterPreferringMutex& packet_mu) : lock_(packet_mu) {
    tx_.HoldCommits();
  }

  platct::Transaction& tx() { return tx_; }

 private:
  std::shared_lock<platfw::WriterPreferringMutex> lock_;
  platct::Transaction tx_;
};

namespace {

FirewallBatchWork* BatchOf(const plattun::PacketContext& context) {
  return static_cast<FirewallBatchWork*>(context.Batch());
}

}  // namespace

// The device makes, runs and drops one per inbound packet on one thread, so its memory comes
// from that thread's block cache. Outside a batch it keeps the processor and owns the packet's
// transaction and read lock; in one, the device keeps the processor and the batch the rest.
class FirewallInboundContinuation final : public plattun::InboundPacketContinuation {
 public:
  static void* operator new(std::size_t size);
  static void operator delete(void* block);

  FirewallInboundContinuation(std::shared_ptr<FirewallPacketProcessor> processor,
                              platct::Transaction&& tx, platnat::ReverseResult reverse_result)
      : kept_(std::move(processor)),
        processor_(kept_.get()),
        owned_(std::move(tx)),
        tx_(owned_),
        reverse_result_(reverse_result),
        owns_lock_(true) {}
  FirewallInboundContinuation(FirewallPacketProcessor& processor, FirewallBatchWork& batch,
                              platnat::ReverseResult reverse_result)
      : processor_(&processor), tx_(batch.tx()), reverse_result_(reverse_result) {}
  ~FirewallInboundContinuation() override { AbortInboundTunnelPacket(); }

  plattun::Disposition ProcessInboundTunnelPacket(plattun::PacketContext& context) override {
    if (finished_ || !processor_) return plattun::DispositionDrop;
    const auto& parsed = context.ParsedPacket();
    if (!parsed.ok()) {
      tx_.Abort();
      Finish();
      return plattun::DispositionDrop;
    }
    FirewallPacketProcessor::PacketWork work{context, parsed.value()};
    const platfw::TransactionDecision decision = processor_->Decide(tx_, work);
    const bool allowed = decision.error.ok() && decision.decision.action == platfw::kActionAllow;
    if (allowed) processor_->translator_->ConfirmReverse(reverse_result_);
    Finish();
    return allowed ? plattun::DispositionContinue : plattun::DispositionDrop;
  }

  void AbortInboundTunnelPacket() override {
    if (finished_) return;
    tx_.Abort();
    Finish();
  }

 private:
  void Finish() {
    if (finished_) return;
    finished_ = true;
    if (owns_lock_) processor_->applied_rules_mu_.unlock_shared();
  }

  std::shared_ptr<FirewallPacketProcessor> kept_;  // outside a batch
  FirewallPacketProcessor* processor_;
  platct::Transaction owned_;  // outside a batch
  platct::Transaction& tx_;
  platnat::ReverseResult reverse_result_;
  bool owns_lock_ = false;
  bool finished_ = false;
};

// The class is final: every request is for one object of its size.
using ContinuationBlocks = base::ThreadBlockCache<sizeof(FirewallInboundContinuation)>;
void* FirewallInboundContinuation::operator new(std::size_t) {
  return ContinuationBlocks::Allocate();
}
void FirewallInboundContinuation::operator delete(void* block) {
  ContinuationBlocks::Deallocate(block);
}

base::Result<std::shared_ptr<FirewallPacketProcessor>> NewFirewallPacketProcessor(
    logging::Logger log, int tunnel_mtu, std::shared_ptr<runshared::ConnectivityService> service,
    bool firewall_enabled, bool nat_enabled, std::uint16_t tunnel_port, PacketHooks hooks) {
  if (!service) return base::Error::New("connectivity service is unavailable");
  auto tracker = platct::NewTracker(ProcessorFlowTimeouts());
  auto engine = platfw::NewEngine({platfw::WithTracker(tracker), platfw::WithLog(log)});
  auto translator = platnat::NewTranslator(tracker);
  if (!translator.ok()) return translator.error();

  std::shared_ptr<FirewallPacketProcessor> processor(new FirewallPacketProcessor());
  processor->engine_ = std::move(engine);
  processor->translator_ = std::move(translator).value();
  processor->tracker_ = std::move(tracker);
  processor->tunnel_mtu_ = tunnel_mtu;
  processor->firewall_enabled_ = firewall_enabled;
  processor->nat_enabled_ = nat_enabled;
  processor->tunnel_port_ = tunnel_port;
  processor->log_ = std::move(log);
  processor->hooks_ = std::move(hooks);
  processor->connectivity_service_ = service;

  auto [id, events] = service->Subscribe(true);
  processor->connectivity_subscriber_id_ = id;
  processor->connectivity_events_ = events;
  if (!events->Recv()) {
    service->Unsubscribe(id);
    return base::Error::New("connectivity snapshot subscription closed before initial event");
  }
  processor->ApplyLatestSnapshot();
  FirewallPacketProcessor* raw = processor.get();
  processor->connectivity_watcher_ = std::make_shared<base::FunctionWatcher>([raw] {
    // Notified under the channel's lock: a queued apply takes every event that came before it.
    if (!raw->apply_queued_.exchange(true)) raw->update_thread_.Post([raw] { raw->ApplyEvents(); });
  });
  events->Watch(processor->connectivity_watcher_);
  if (events->Size() > 0) processor->connectivity_watcher_->Notify();
  // The timer's callback may still run while the processor goes: it holds no reference then.
  std::weak_ptr<FirewallPacketProcessor> weak = processor;
  base::MutexLock lock(processor->sweep_mu_);
  processor->sweep_timer_ = base::Timer::AfterFunc(kSweepPeriod, [weak] {
    if (std::shared_ptr<FirewallPacketProcessor> self = weak.lock()) self->QueueSweep();
  });
  return processor;
}

FirewallPacketProcessor::~FirewallPacketProcessor() { Close(); }

platfw::TransactionDecision FirewallPacketProcessor::Decide(platct::Transaction& transaction,
                                                            PacketWork& work) {
  // Two pointers: std::function keeps them inline, so no allocation per packet.
  const platfw::PacketPreparer preparer = [this, &work](
                                              const platct::Observation& observation,
                                              platfw::TransactionPreparation& preparation) {
    return Prepare(work, observation, preparation);
  };
  return engine_->ProcessTransaction(&transaction,
                                     static_cast<std::int64_t>(work.context.RawPacket().size()),
                                     preparer, work.packet, /*share_rule=*/false);
}

base::Error FirewallPacketProcessor::Prepare(PacketWork& work,
                                             const platct::Observation& observation,
                                             platfw::TransactionPreparation& preparation) {
  plattun::PacketContext& context = work.context;
  if (nat_enabled_) {
    if (context.Direction() == plattun::kDirectionInbound) {
      const auto requirement = SourceNATRequirement(source_nat_guards_, true, work.packet);
      if (requirement.required && !requirement.valid) return platnat::ErrUnsupportedProtocol;
    } else if (observation.direction == platct::DirectionForward) {
      const platpacket::Packet& forward = observation.forward_packet();
      if (drop_all_outbound_ipv4_ && forward.family == platpacket::kFamilyIPv4) {
        return platnat::ErrInvalidRule;
      }
      const auto requirement = SourceNATRequirement(source_nat_guards_, false, forward);
      if (requirement.required && !requirement.valid) return platnat::ErrUnsupportedProtocol;
      translator_->Prepare(context.Now(), work.packet, observation, work.nat);
      if (!work.nat.error.ok()) return work.nat.error;
      if (requirement.required && !work.nat.matched) return platnat::ErrInvalidRule;
    }
  }
  const std::optional<platnat::Prepared>& prepared = work.nat.prepared;
  // An existing flow keeps the mapping it has, which is the prepared one: only a new flow's is
  // handed over.
  if (prepared && observation.status == platct::StatusNew) {
    preparation.wire_mapping = prepared->WireMapping();
  }
  work.clamp = context.Direction() == plattun::kDirectionOutbound && tunnel_mtu_ > 0 &&
               platfw::MayClampTCPMSS(work.packet);
  // Only a rewrite or a clamp changes the bytes: without either the packet and its parse stay as
  // they are, and there is nothing to apply, confirm or restore.
  if (!prepared && !work.clamp) return {};
  // Two pointers each: std::function keeps them inline.
  preparation.apply = [this, &work]() -> base::Error {
    const auto bytes = work.context.RawPacket();
    SavedBytes().assign(bytes.begin(), bytes.end());
    work.bytes_saved = true;
    if (work.clamp) platfw::ClampTCPMSS(tunnel_mtu_, bytes, work.packet);
    if (work.nat.prepared) {
      if (base::Error err = work.nat.prepared->RewriteForward(bytes); !err.ok()) return err;
    }
    work.context.InvalidateParsedPacket();
    return {};
  };
  preparation.commit = [&work] {
    if (work.nat.prepared) work.nat.prepared->ConfirmForward();
  };
  preparation.abort = [&work] {
    const auto bytes = work.context.RawPacket();
    const std::vector<std::uint8_t>& copy = SavedBytes();
    if (work.bytes_saved && copy.data() != bytes.data()) {
      std::memcpy(bytes.data(), copy.data(), std::min(copy.size(), bytes.size()));
    }
    if (work.nat.prepared) work.nat.prepared->Abort();
    work.context.InvalidateParsedPacket();
  };
  return {};
}

std::unique_ptr<plattun::BatchWork> FirewallPacketProcessor::BeginTunnelBatch(
    plattun::Direction /*direction*/) {
  return std::make_unique<FirewallBatchWork>(applied_rules_mu_);
}

plattun::Disposition FirewallPacketProcessor::ProcessTunnelPacket(plattun::PacketContext& context) {
  const auto& parsed = context.ParsedPacket();
  if (!parsed.ok()) {
    engine_->Decide(context.Direction(), context.RawPacket(), context.Now());
    return plattun::DispositionDrop;
  }
  FirewallBatchWork* batch = BatchOf(context);
  std::shared_lock<platfw::WriterPreferringMutex> lock;
  std::optional<platct::Transaction> own;
  if (batch == nullptr) {
    lock = std::shared_lock(applied_rules_mu_);
    own.emplace();
  }
  platct::Transaction& tx = batch != nullptr ? batch->tx() : *own;
  for (int attempt = 1; attempt <= kTransactionAttempts; ++attempt) {
    // An attempt that ran Apply restored the bytes in Abort and dropped the parse; parsing them
    // again gives the same packet.
    const auto& current = context.ParsedPacket();
    if (!current.ok()) return plattun::DispositionDrop;
    PacketWork work{context, current.value()};
    if (base::Error err = tracker_->BeginOriginal(work.packet, context.Now(), tx)) {
      if (IsConflict(err) && attempt < kTransactionAttempts) {
        std::this_thread::yield();
        continue;
      }
      return plattun::DispositionDrop;
    }
    if (hooks_.after_begin) hooks_.after_begin();
    const platfw::TransactionDecision decision = Decide(tx, work);
    if (!decision.error.ok()) {
      if (IsConflict(decision.error) && attempt < kTransactionAttempts) {
        std::this_thread::yield();
        continue;
      }
      return plattun::DispositionDrop;
    }
    return decision.decision.action == platfw::kActionAllow ? plattun::DispositionContinue
                                                            : plattun::DispositionDrop;
  }
  return plattun::DispositionDrop;
}

plattun::NormalizeResult FirewallPacketProcessor::NormalizeInboundTunnelPacket(
    plattun::PacketContext& context) {
  FirewallBatchWork* batch = BatchOf(context);
  if (batch == nullptr) applied_rules_mu_.lock_shared();
  // Released on every way out but the continuation, which takes it over; a batch keeps it.
  auto release = [&](plattun::Disposition disposition) {
    if (batch == nullptr) applied_rules_mu_.unlock_shared();
    return plattun::NormalizeResult{nullptr, disposition};
  };
  const auto& parsed = context.ParsedPacket();
  if (!parsed.ok()) return release(plattun::DispositionDrop);
  const platpacket::Packet& packet = parsed.value();  // read only before any rewrite
  std::optional<platct::Transaction> own;
  if (batch == nullptr) own.emplace();
  platct::Transaction& tx = batch != nullptr ? batch->tx() : *own;
  for (int attempt = 1;; ++attempt) {
    const base::Error begun = tracker_->BeginWire(packet, context.Now(), tx);
    if (begun.ok()) break;
    if (base::Is(begun, platct::ErrInvalidTrackingState)) {
      if (nat_enabled_ && translator_->RejectUnmappedInbound(context.Now(), packet)) {
        return release(plattun::DispositionDrop);
      }
      const auto requirement = SourceNATRequirement(source_nat_guards_, true, packet);
      return release(!requirement.required || requirement.valid ? plattun::DispositionContinue
                                                                : plattun::DispositionDrop);
    }
    if (!IsConflict(begun) || attempt == kTransactionAttempts) {
      return release(plattun::DispositionDrop);
    }
    std::this_thread::yield();
  }
  platnat::ReverseResult reverse = platnat::ReverseUnchanged;
  if (nat_enabled_) {
    const platnat::ReverseOutcome outcome =
        translator_->NormalizeInbound(context.RawPacket(), packet, &tx, context.Now());
    if (!outcome.error.ok() || outcome.result == platnat::ReverseRejected) {
      tx.Abort();
      return release(plattun::DispositionDrop);
    }
    reverse = outcome.result;
    if (reverse != platnat::ReverseUnchanged) {
      context.InvalidateParsedPacket();
      if (!context.ParsedPacket().ok()) {
        tx.Abort();
        return release(plattun::DispositionDrop);
      }
    }
  }
  const auto requirement =
      SourceNATRequirement(source_nat_guards_, true, context.ParsedPacket().value());
  if (requirement.required && !requirement.valid) {
    tx.Abort();
    return release(plattun::DispositionDrop);
  }
  if (batch != nullptr) {
    return {std::make_unique<FirewallInboundContinuation>(*this, *batch, reverse),
            plattun::DispositionContinue};
  }
  return {std::make_unique<FirewallInboundContinuation>(shared_from_this(), std::move(tx), reverse),
          plattun::DispositionContinue};
}

BuildResult FirewallPacketProcessor::ApplySnapshot(
    base::Time now, const connectivity::ResolvedPolicySnapshot& snapshot) {
  BuildResult build = BuildRulesFromSnapshot(tunnel_port_, snapshot);
  SourceNATPolicy policy = BuildSourceNATPolicy(snapshot);
  for (const auto& err : policy.errors) {
    log_.Errorf("NAT connectivity snapshot validation error: {}", err.Message());
  }
  std::vector<platfw::Rule> rules;
  if (firewall_enabled_) {
    rules = build.rules;
  } else {
    rules = AllowAllFirewallRules();
    for (const auto& rule : build.rules) {
      if (rule.deny) rules.push_back(rule);
    }
  }
  for (const auto& err : build.errors) {
    log_.Errorf("Firewall connectivity snapshot validation error: {}", err.Error());
  }
  {
    base::MutexLock failed_lock(failed_rules_mu_);
    failed_rules_ = build.failed_rules;
  }

  std::unique_lock lock(applied_rules_mu_);
  std::vector<base::Addr> managed;
  if (nat_enabled_ && snapshot.local_address.IsValid()) managed.push_back(snapshot.local_address);
  translator_->SetManagedAddresses(managed, now);

  const bool rules_unchanged = SameRules(rules, applied_rules_);
  std::vector<platnat::Rule> desired_nat;
  std::vector<SourceNATGuard> desired_guards;
  if (nat_enabled_) {
    desired_nat = std::move(policy.rules);
    desired_guards = std::move(policy.guards);
  }
  bool desired_drop = policy.drop_all_outbound_ipv4 && nat_enabled_;
  const bool nat_unchanged = translator_->Rules() == desired_nat &&
                             desired_guards == source_nat_guards_ &&
                             desired_drop == drop_all_outbound_ipv4_;
  if (rules_unchanged && nat_unchanged) {
    log_.Tracef("Tunnel firewall rules unchanged: rules={} validationErrors={}", build.rules.size(),
                build.errors.size());
    return build;
  }
  if (base::Error err = translator_->ReplaceRules(desired_nat); !err.ok()) {
    log_.Errorf("Failed to replace source NAT rules: {}", err.Message());
    translator_->ReplaceRules({}).IgnoreError();  // an empty list is always valid
    for (auto& guard : desired_guards) guard.valid = false;
    desired_drop = true;
  }
  source_nat_guards_ = desired_guards;
  drop_all_outbound_ipv4_ = desired_drop;
  tracker_->RemoveIf([&desired_guards](const platct::FlowSnapshot& flow) {
    return !FlowMatchesSourceNAT(desired_guards, flow);
  });
  if (!rules_unchanged) {
    engine_->ReplaceRules(rules);
    applied_rules_ = std::move(rules);
  }
  log_.Debugf("Updated tunnel firewall rules: rules={} validationErrors={}", build.rules.size(),
              build.errors.size());
  return build;
}

void FirewallPacketProcessor::ApplyLatestSnapshot() {
  ApplySnapshot(base::Time::Now(), connectivity_service_->GetResolvedPolicySnapshot());
}

void FirewallPacketProcessor::ApplyEvents() {
  apply_queued_.store(false);
  if (updates_ended_.load()) return;
  bool changed = false;
  while (connectivity_events_->TryRecv()) changed = true;
  if (changed) ApplyLatestSnapshot();
  // A closed subscription ends the updates, the sweeps with them.
  if (connectivity_events_->Closed() && connectivity_events_->Size() == 0) {
    updates_ended_.store(true);
  }
}

void FirewallPacketProcessor::QueueSweep() {
  update_thread_.Post([this] {
    if (updates_ended_.load()) return;
    const base::Time now = base::Time::Now();
    tracker_->Sweep(now);
    translator_->SweepManagedAddresses(now);
    // The next sweep counts from the end of this one.
    base::MutexLock lock(sweep_mu_);
    if (sweep_timer_) sweep_timer_->Reset(kSweepPeriod);
  });
}

void FirewallPacketProcessor::Close() {
  close_once_.Do([this] {
    updates_ended_.store(true);
    // Notifications run under the channel's lock, so none is in flight once Unwatch returns.
    if (connectivity_events_) connectivity_events_->Unwatch(connectivity_watcher_);
    if (connectivity_service_) connectivity_service_->Unsubscribe(connectivity_subscriber_id_);
    std::shared_ptr<base::Timer> sweep_timer;
    {
      base::MutexLock lock(sweep_mu_);
      sweep_timer = std::exchange(sweep_timer_, nullptr);
    }
    if (sweep_timer) sweep_timer->Stop();
    update_thread_.Close();
  });
}

std::vector<platfw::RuleSnapshot> FirewallPacketProcessor::RuleSnapshots() {
  std::vector<platfw::RuleSnapshot> rows = engine_->RuleSnapshots();
  base::ReaderLock lock(failed_rules_mu_);
  rows.insert(rows.end(), failed_rules_.begin(), failed_rules_.end());
  return rows;
}

std::vector<platfw::FlowSnapshot> FirewallPacketProcessor::ConntrackFlowSnapshots(base::Time now) {
  std::vector<platfw::FlowSnapshot> flows = engine_->FlowSnapshots(now);
  if (!firewall_enabled_) {
    for (auto& flow : flows) {
      flow.rule_index.reset();
      flow.rule.reset();
    }
  }
  return flows;
}

std::vector<runshared::OutboundNATRule> FirewallPacketProcessor::OutboundNATRuleSnapshots() const {
  std::vector<runshared::OutboundNATRule> out;
  for (const auto& rule : translator_->Rules()) {
    out.push_back(
        {rule.source.String(), rule.destination.String(), rule.translated_source.String()});
  }
  runshared::SortOutboundNATRules(out);
  return out;
}

platfw::Counters FirewallPacketProcessor::Counters() const { return engine_->Counters(); }

}  // namespace cv::component::firewall
