#include "cmd/corva/cmd/status.h"

#include <chrono>

#include <fmt/format.h>

#include "base/chan.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/events.h"
#include "cmd/corva/cmd/output.h"
#include "cmd/corva/cmd/profiles.h"
#include "cmd/corva/cmd/state_words.h"
#include "cmd/corva/cmd/terminal.h"
#include "cmd/corva/cmd/usage_error.h"
#include "cmd/corva/cmd/watch.h"

namespace cv::corva {
namespace {

using profshared::Profile;
using ReloadFn = std::function<base::Result<Profile>(const base::Context&, const Profile&)>;
using Triggers = base::Chan<std::string>;

bool IsCancellation(const base::Error& err) {
  return err.Is(base::Canceled) || err.Is(base::DeadlineExceeded);
}

std::string Duration(const base::Time& since, const base::Time& now) {
  const auto seconds =
      std::chrono::round<std::chrono::seconds>(
          now.Sub(since) < base::Duration::zero() ? base::Duration::zero() : now.Sub(since))
          .count();
  return fmt::format("{:02d}:{:02d}:{:02d}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

Table PeerTable(const runshared::Nodes& peers, const base::Time& now) {
  Table table;
  table.headers = {"Peer Node", "IP Address", "Link", "Connection", " Latency", "Rx", "Tx"};
  table.header_align = {Align::kLeft,  Align::kLeft,  Align::kLeft, Align::kLeft,
                        Align::kRight, Align::kRight, Align::kRight};
  table.cell_align = table.header_align;
  for (const runshared::Node& node : peers) {
    const bool up = node.effective_link_status == "up";
    const auto [rx, tx] = NodeThroughputStrings(node);
    table.rows.push_back({
        {Plain(std::string(base::TrimSpace(node.name)).empty() ? "" : node.name)},
        {Plain(std::string(base::TrimSpace(node.address)).empty() ? "" : node.address)},
        {PeerLinkState(node.effective_link_status, node.link_type)},
        {Plain(ConnectionString(node.link_toggle_date, now))},
        {Plain(up ? DurationString(node.latency) : "")},
        {Plain(up ? rx : "")},
        {Plain(up ? tx : "")},
    });
  }
  return table;
}

// Reads one stream and puts the types its handler picks on the queue, reopening it 1 s after
// it fails or ends, until ctx ends.
void RunStatusEventsLoop(const Invocation& inv, const base::Context& ctx, const std::string& path,
                         const std::function<bool(const std::string&)>& wanted,
                         Triggers& triggers) {
  while (!ctx.Done()) {
    auto stream = API(inv).OpenEventsStream(ctx, path);
    if (!stream.ok() && IsCancellation(stream.error()) && ctx.Done()) return;
    if (stream.ok()) {
      LineReader lines = StreamLines(*stream);
      const base::Error err =
          ConsumeEvents(ctx, lines, EventRules{true, false},
                        [&](const std::string& type, const std::vector<std::string>&) {
                          if (wanted(type)) triggers.TrySend(type);
                          return base::Error();
                        });
      if (IsCancellation(err)) return;
    }
    if (ctx.Wait(std::chrono::seconds(1))) return;
  }
}

// A stream reader thread with its own context; stopping cancels and joins it.
class EventsWatcher {
 public:
  EventsWatcher(const Invocation& inv, const base::Context& parent, std::string path,
                std::function<bool(const std::string&)> wanted, Triggers& triggers) {
    task_.Start(parent, [&inv, path = std::move(path), wanted = std::move(wanted),
                         &triggers](const base::Context& ctx) {
      RunStatusEventsLoop(inv, ctx, path, wanted, triggers);
    });
  }

 private:
  base::TaskGroup task_;
};

base::Error WatchProfileStatus(const Invocation& inv, const ReloadFn& reload, Profile profile) {
  CV_RETURN_IF_ERROR(inv.out.Write(kEnterWatchScreen));
  Triggers triggers(1);
  base::Error err;
  {
    const EventsWatcher global(inv, inv.ctx, "/events", IsStatusRedrawEvent, triggers);
    std::unique_ptr<EventsWatcher> profile_watcher;
    std::string watched_id;
    for (;;) {
      auto next = reload(inv.ctx, profile);
      if (!next.ok()) {
        err = next.error();
        break;
      }
      profile = std::move(*next);
      err = PrintProfileStatus(inv, inv.ctx, true, profile);
      if (err) break;
      if (profile.id != watched_id) {
        profile_watcher.reset();
        watched_id = profile.id;
        if (!watched_id.empty()) {
          profile_watcher = std::make_unique<EventsWatcher>(
              inv, inv.ctx, ProfileEventsPath(watched_id),
              [](const std::string& type) { return type.rfind("nodes.", 0) == 0; }, triggers);
        }
      }
      auto [round, cancel_round] = base::WithTimeout(inv.ctx, std::chrono::seconds(1));
      const base::Result<std::string> trigger = triggers.Recv(round);
      cancel_round();
      if (!trigger.ok() && inv.ctx.Done()) {
        err = inv.ctx.Err();
        break;
      }
    }
    // The watchers stop here, before the screen is restored.
  }
  LeaveWatchScreen(inv.out).IgnoreError();  // the view's error matters more
  return err;
}

base::Error RunShow(Invocation& inv) {
  const bool watch = inv.FlagSet("watch");
  if (watch && !IsTerminalWriter(inv.out)) {
    return NewUsageError("--watch requires terminal output");
  }
  base::Result<Profile> profile = base::Error();
  ReloadFn reload;
  if (!inv.args.empty()) {
    profile = ResolveProfile(inv, inv.args[0]);
    if (!profile.ok()) return profile.error();
    const std::string id = profile->id;
    reload = [&inv, id](const base::Context& ctx, const Profile&) {
      Invocation scoped = inv;
      scoped.ctx = ctx;
      return GetCorvaByID(scoped, id);
    };
  } else {
    profile = GetCurrentProfile(inv);
    if (!profile.ok()) return profile.error();
    reload = [&inv](const base::Context& ctx, const Profile&) {
      Invocation scoped = inv;
      scoped.ctx = ctx;
      return GetCurrentProfile(scoped);
    };
  }
  if (watch) return WatchProfileStatus(inv, reload, std::move(*profile));
  return PrintProfileStatus(inv, inv.ctx, false, *profile);
}

}  // namespace

bool IsStatusRedrawEvent(const std::string& type) {
  return type == "profile.used" || type == "profile.unused" || type == "profile.created" ||
         type == "profile.deleted" || type == "profile.updated" || type == "agent.info.updated";
}

base::Error PrintProfileStatus(const Invocation& inv, const base::Context& ctx, bool clear,
                               const Profile& profile) {
  if (clear) CV_RETURN_IF_ERROR(inv.out.Write(kRedrawWatchScreen));
  const base::Time now = base::Time::Now();
  Table block;
  block.frame = false;
  block.cell_align = {Align::kLeft, Align::kLeft};
  const auto row = [&](const char* key, Span value) {
    block.rows.push_back({{Plain(key)}, {std::move(value)}});
  };
  row("Current:", Plain(profile.is_in_use ? "Yes" : "No"));
  row("Active:", Plain(profile.is_active ? "Yes" : "No"));
  row("Name:", Plain(profile.name));
  row("Serial:", ColorizedProfileDetail(profile.identity.serial));
  row("ID:", Plain(profile.id));
  row("Status:", ColorizeState(profile.status));
  row("Tunnel:", ColorizedTunnelState(profile.tunnel_state));
  Span uplink = ColorizedUplinkState(profile.uplink.state);
  if (base::TrimSpace(uplink.text).empty()) uplink = Span{};
  row("Uplink:", std::move(uplink));
  const std::string_view error = base::TrimSpace(profile.error);
  if (!error.empty()) row("Error:", Span{std::string(error), Color::kRed});
  row("Controller:", ColorizedProfileDetail(profile.controller));
  row("Organization:", ColorizedProfileDetail(profile.registration.organization_name));
  if (profile.is_active && profile.connection.is_up) {
    row("Duration:", Plain(Duration(profile.connection.updated_at, now)));
    auto stats = API(inv).GetAgentStats(ctx);
    if (!stats.ok()) return stats.error();
    row("Links:", Plain(fmt::format("{}/{} active", stats->connected_peers, stats->total_peers)));
    row("Throughput:",
        Plain(stats->connected_peers != 0 ? ThroughputString(stats->throughput.total_bps) : ""));
  }
  CV_RETURN_IF_ERROR(WriteTable(inv.out, block));

  const std::string& status = profile.status;
  if (status == "Down" || status == "Error" || status == "Unknown" || status == "Unregistered") {
    return {};
  }
  auto nodes = API(inv).GetProfileAllNodes(ctx, profile.id);
  if (!nodes.ok()) return nodes.error();
  runshared::Nodes peers;
  for (const runshared::Node& node : *nodes) {
    if (!node.is_self) peers.push_back(node);
  }
  if (peers.empty()) return {};
  return WriteTable(inv.out, PeerTable(peers, now));
}

Command ShowCommand() {
  Command c;
  c.use = "show [CORVA]";
  c.group = "management";
  c.short_help = "Show complete corva status";
  c.long_help =
      "Display the current corva's resource and operational status. Supply an exact corva ID or "
      "name to inspect another corva without making it current.";
  c.args = MaximumNArgs(1);
  c.flags = {WatchFlag()};
  c.run = RunShow;
  c.complete = CompleteProfileName;
  return c;
}

}  // namespace cv::corva
