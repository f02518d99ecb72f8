#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <set>
#include <utility>

#include "base/mutex.h"
#include "base/time.h"
#include "pkg/runtime/component/networkinventory/component.h"

namespace cv::component::networkinventory {
namespace {

// A list in the "%v" form: [a b c].
template <class T, class F>
std::string ListText(const std::vector<T>& items, F text) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += text(items[i]);
  }
  return out + "]";
}

std::string AddressList(const std::optional<std::vector<base::Addr>>& list) {
  return ListText(list.value_or(std::vector<base::Addr>{}),
                  [](const base::Addr& a) { return a.String(); });
}

}  // namespace

base::Time Component::JitteredDue(base::Time t, base::Duration d) {
  const base::Duration j = d / 10;
  return t.Add(d - j + base::Duration(random_(2 * j.count())));
}

Task<void> Component::Scheduler(std::shared_ptr<Component> self, std::shared_ptr<ScanRun> run) {
  Component& c = *self;
  const base::Duration delay(c.random_(kInitialDelayMax.count()));
  c.log().Trace("Local discovery scheduler waiting " + base::FormatDuration(delay) +
                " before its initial scan");
  std::shared_ptr<base::Ticker> ticker;
  auto watcher =
      std::make_shared<base::FunctionWatcher>([wakeup = run->wakeup] { wakeup->Notify(); });
  if (co_await utils::AsyncSleepOn(*c.clock_, run->ctx, delay)) {
    c.log().Trace("Local discovery scheduler started");
    ticker = c.clock_->NewTicker(kRecoveryInterval);
    ticker->C()->Watch(watcher);
    if (run->network_changes) run->network_changes->Watch(watcher);
    if (run->connectivity_changes) run->connectivity_changes->Watch(watcher);
    base::DoneRegistration cancelled =
        run->ctx.OnDone([wakeup = run->wakeup] { wakeup->Notify(); });
    c.ScanDue(run);
    while (!run->ctx.Done()) {
      if (ticker->C()->TryRecv()) {
        c.log().Silly("Reconciling discovery candidates after the recovery interval");
      } else if (run->connectivity_changes && run->connectivity_changes->TryRecv()) {
        c.log().Trace("Reconciling discovery candidates after a connectivity change");
      } else if (run->network_changes && run->network_changes->TryRecv()) {
        c.log().Trace("Reconciling discovery candidates after a network change");
      } else {
        std::optional<Completion> done;
        {
          base::MutexLock lock(run->mu);
          if (!run->completions.empty()) {
            done = std::move(run->completions.front());
            run->completions.pop_front();
          }
        }
        if (!done) {
          co_await run->wakeup->Wait();
          continue;
        }
        run->running.erase(done->target_id);
        const bool current = c.CandidateSignatureMatches(done->target_id, done->signature);
        c.log().Tracef(
            "Discovery scan worker completed (target={}, current={}, hostCompleted={}, "
            "serviceCompleted={})",
            done->target_id, current, done->host_completed, done->service_completed);
        if (current && done->host_completed) {
          c.host_due_[done->target_id] = c.JitteredDue(c.Now(), kHostInterval);
        }
        if (current && done->service_completed) {
          c.service_due_[done->target_id] = c.JitteredDue(c.Now(), kServiceInterval);
        }
      }
      if (!run->ctx.Done()) c.ScanDue(run);
    }
    c.log().Trace("Local discovery scheduler stopping");
  } else {
    c.log().Trace("Local discovery scheduler cancelled before its initial scan");
  }
  if (ticker) {
    ticker->Stop();
    ticker->C()->Unwatch(watcher);
  }
  if (run->network_changes) run->network_changes->Unwatch(watcher);
  if (run->connectivity_changes) run->connectivity_changes->Unwatch(watcher);
  for (auto& [id, scan] : run->running) scan.cancel();
  for (;;) {
    {
      base::MutexLock lock(run->mu);
      if (run->tasks == 0) break;
    }
    co_await run->wakeup->Wait();
  }
  run->close_done();
}

void Component::ScanDue(const std::shared_ptr<ScanRun>& run_ptr) {
  ScanRun& run = *run_ptr;
  const base::Time now = Now();
  const std::vector<ScanCandidate> candidates = CurrentCandidates();
  log().Sillyf("Reconciling local discovery candidates (eligible={}, running={})",
               candidates.size(), run.running.size());
  std::set<std::string> seen;
  for (const ScanCandidate& candidate : candidates) {
    if (run.ctx.Done()) return;
    const std::string& id = candidate.target_id;
    seen.insert(id);
    const Reconciled reconciled = ReconcileCandidate(candidate);
    if (reconciled.changed) {
      log().Debugf(
          "Local discovery candidate changed (target={}, type={}, attachments={}, ports={}, "
          "partial={}, unsupported={})",
          id, candidate.destination.type, candidate.Attachments().size(), candidate.ports.size(),
          candidate.partial, candidate.unsupported);
      for (const ScanAttachment& a : candidate.Attachments()) {
        log().Tracef(
            "Discovery attachment (target={}, interface={}, prefix={}, source={}, excluded={})", id,
            a.interface_name, a.prefix.String(), a.source_address.String(),
            AddressList(a.excluded));
      }
      log().Tracef(
          "Discovery service selection (target={}, ports={}, unsupportedProtocols={}, "
          "ipv6Partial={})",
          id, ListText(candidate.ports, [](std::uint16_t p) { return std::to_string(p); }),
          ListText(candidate.unsupported_protocols.value_or(std::vector<std::string>{}),
                   [](const std::string& s) { return s; }),
          candidate.ipv6_partial);
      host_due_.erase(id);
      service_due_.erase(id);
    }
    if (auto it = run.running.find(id); it != run.running.end()) {
      if (it->second.signature != reconciled.signature) {
        log().Tracef("Cancelling stale discovery scan (target={})", id);
        it->second.cancel();
      }
      continue;
    }
    if (candidate.disabled) continue;
    if (!candidate.unsupported.empty()) {
      ReconcileUnsupported(candidate);
      continue;
    }
    auto due = [&](const std::map<std::string, base::Time>& table) {
      auto it = table.find(id);
      return it == table.end() || !(now < it->second);
    };
    const bool hosts = candidate.destination.type != "node" && due(host_due_);
    const bool services = due(service_due_);
    if (!hosts && !services) continue;
    log().Tracef("Starting due discovery scan (target={}, hosts={}, services={})", id, hosts,
                 services);
    auto [ctx, cancel] = base::WithCancel(run.ctx);
    run.running[id] = ScanRun::Running{.signature = reconciled.signature, .cancel = cancel};
    {
      base::MutexLock lock(run.mu);
      ++run.tasks;
    }
    boost::asio::co_spawn(boost::asio::make_strand(io_),
                          ScanTask(shared_from_this(), run_ptr, ctx, cancel, reconciled.signature,
                                   candidate, hosts, services),
                          boost::asio::detached);
  }
  for (auto& [id, scan] : run.running) {
    if (seen.contains(id)) continue;
    log().Tracef("Cancelling discovery scan for removed candidate (target={})", id);
    scan.cancel();
  }
  base::MutexLock lock(mu_);
  if (!cache_.targets) return;
  for (auto it = cache_.targets->begin(); it != cache_.targets->end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    log().Debugf("Removing ineligible local discovery target (target={})", it->first);
    it = cache_.targets->erase(it);
    ++cache_.generation;
    MarkDirtyLocked();
  }
}

Task<void> Component::ScanTask(std::shared_ptr<Component> self, std::shared_ptr<ScanRun> run,
                               base::Context ctx, base::CancelFunc cancel, std::string signature,
                               ScanCandidate candidate, bool hosts, bool services) {
  bool host_completed = false;
  bool service_completed = false;
  if (hosts) host_completed = co_await self->ScanHosts(ctx, signature, candidate);
  if (services && !ctx.Done()) {
    service_completed = co_await self->ScanServices(ctx, signature, candidate);
  }
  {
    base::MutexLock lock(run->mu);
    if (!run->ctx.Done()) {
      run->completions.push_back(Completion{.target_id = candidate.target_id,
                                            .signature = signature,
                                            .host_completed = host_completed,
                                            .service_completed = service_completed});
    }
  }
  cancel();
  {
    base::MutexLock lock(run->mu);
    --run->tasks;
  }
  run->wakeup->Notify();
}

}  // namespace cv::component::networkinventory
