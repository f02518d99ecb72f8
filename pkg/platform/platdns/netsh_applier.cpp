#include <re2/re2.h>

#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/platform/platdns/logger.h"
#include "pkg/platform/platdns/windows_appliers.h"
#include "pkg/platform/platdns/windows_inputs.h"

namespace cv::platdns {
namespace {

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

bool IsDecimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// The interfaces of "netsh interface ipv4 show interfaces": lines with at least five fields whose
// first is a decimal index other than 1 (the loopback interface); the name is the fifth field on.
std::vector<std::string> ParseInterfaceNames(std::string_view output) {
  std::vector<std::string> names;
  for (std::string_view line : SplitLines(output)) {
    const std::vector<std::string_view> fields = Fields(line);
    if (fields.size() < 5 || !IsDecimal(fields[0]) || fields[0] == "1") continue;
    std::string name(fields[4]);
    for (std::size_t i = 5; i < fields.size(); ++i) {
      name += ' ';
      name += fields[i];
    }
    // netsh takes the name inside a quoted name="..." argument: a quote would end it early.
    if (name.find('"') != std::string::npos) {
      Log().Warnf("platdns: skipping interface {}: its name holds a double quote",
                  base::Quote(name));
      continue;
    }
    names.push_back(std::move(name));
  }
  return names;
}

// The IPv4 addresses in the output of "netsh interface ip show dns", and whether it speaks of
// DHCP. The line that names the interface is left out, so that a name cannot pose as a server or
// as "DHCP".
struct ShownServers {
  bool dhcp = false;
  std::vector<std::string> servers;
};

ShownServers ParseShownServers(std::string_view output) {
  constexpr std::string_view kHeading = "Configuration for interface ";
  std::string body;
  for (std::string_view line : SplitLines(output)) {
    if (base::TrimSpace(line).substr(0, kHeading.size()) == kHeading) continue;
    body += line;
    body += '\n';
  }
  ShownServers shown;
  shown.dhcp = Upper(body).find("DHCP") != std::string::npos;
  static const re2::RE2 kIPv4(R"((\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))");
  re2::StringPiece input(body);
  std::string match;
  while (re2::RE2::FindAndConsume(&input, kIPv4, &match)) {
    if (base::ParseAddr(match).ok()) shown.servers.push_back(match);
  }
  return shown;
}

std::string NameArgument(const std::string& name) { return "name=\"" + name + "\""; }

class NetshApplier : public DNSApplier {
 public:
  explicit NetshApplier(WindowsOptions options) : options_(WithDefaults(std::move(options))) {}

  base::Error AddDNSEntry(const Entry& entry) override {
    CV_ASSIGN_OR_RETURN(std::string address, ServerAddressText(entry));
    TakeSnapshotOnce();
    base::Result<std::vector<std::string>> interfaces = ActiveInterfaceNames();
    if (!interfaces.ok()) {
      return base::Errorf("Failed to list network interfaces: {}", interfaces.error());
    }
    for (const std::string& name : *interfaces) {
      std::vector<std::string> servers = {address};
      for (std::string& server : StaticServers(name)) {
        if (server != address) servers.push_back(std::move(server));
      }
      CV_RETURN_IF_ERROR(SetServers(name, servers));
    }
    return {};
  }

  bool Detect() override { return true; }

  base::Result<std::vector<Entry>> GetDNSEntries() override {
    base::Result<std::vector<std::string>> interfaces = ActiveInterfaceNames();
    if (!interfaces.ok()) {
      return base::Errorf("failed to list network interfaces: {}", interfaces.error());
    }
    std::vector<Entry> entries;
    std::set<base::AddrPort> seen;
    for (const std::string& name : *interfaces) {
      const ShownServers shown = ParseShownServers(ShowDNS(name));
      if (!shown.dhcp) continue;
      for (const std::string& server : shown.servers) {
        const base::AddrPort address(base::MustParseAddr(server), 53);
        if (seen.insert(address).second) entries.push_back(Entry{address, kSourceDHCP});
      }
    }
    if (entries.empty()) {
      base::MutexLock lock(mu_);
      // While the agent's address has replaced the DHCP servers, those from before stay visible.
      if (snapshot_taken_ && !dhcp_snapshot_.empty()) return dhcp_snapshot_;
    }
    return entries;
  }

  bool HasCapability(Capability capability) const override {
    return capability == Capability::kApplyEntries || capability == Capability::kReadEntries ||
           capability == Capability::kWatchChanges;
  }

  std::string Name() const override { return "Netsh"; }

  base::Error Recover(const Entry& entry) override { return RemoveDNSEntry(entry); }

  base::Error RemoveDNSEntry(const Entry& entry) override {
    CV_ASSIGN_OR_RETURN(std::string address, ServerAddressText(entry));
    base::Result<std::vector<std::string>> interfaces = ActiveInterfaceNames();
    if (!interfaces.ok()) {
      return base::Errorf("Failed to list network interfaces: {}", interfaces.error());
    }
    for (const std::string& name : *interfaces) {
      std::vector<std::string> remaining;
      for (std::string& server : StaticServers(name)) {
        if (server != address) remaining.push_back(std::move(server));
      }
      if (!remaining.empty()) {
        CV_RETURN_IF_ERROR(SetServers(name, remaining));
      } else if (base::Error err = options_.runner->Run(
                     kNetshProgram,
                     {"interface", "ip", "set", "dns", NameArgument(name), "source=dhcp"})) {
        return base::Errorf("Failed to set DNS to DHCP for interface {}: {}", name, err);
      }
    }
    base::MutexLock lock(mu_);
    snapshot_taken_ = false;
    dhcp_snapshot_.clear();
    return {};
  }

  base::Error WatchDNSChanges(const base::Context& ctx, EntriesCallback on_change,
                              WatchFailureCallback on_failure) override {
    return WatchForDNSChanges(
        ctx, watches_, options_.interfaces_key, [this] { return GetDNSEntries(); },
        std::move(on_change), std::move(on_failure));
  }

 private:
  void TakeSnapshotOnce() {
    {
      base::MutexLock lock(mu_);
      if (snapshot_taken_) return;
    }
    std::vector<Entry> snapshot = GetDNSEntries().value_or(std::vector<Entry>{});
    base::MutexLock lock(mu_);
    if (snapshot_taken_) return;
    dhcp_snapshot_ = std::move(snapshot);
    snapshot_taken_ = true;
  }

  base::Result<std::vector<std::string>> ActiveInterfaceNames() {
    CommandOutput run =
        options_.runner->Output(kNetshProgram, {"interface", "ipv4", "show", "interfaces"});
    if (run.error) return run.error;
    return ParseInterfaceNames(run.output);
  }

  // Its output even when netsh reports a failure.
  std::string ShowDNS(const std::string& name) {
    return options_.runner
        ->Output(kNetshProgram, {"interface", "ip", "show", "dns", NameArgument(name)})
        .output;
  }

  std::vector<std::string> StaticServers(const std::string& name) {
    ShownServers shown = ParseShownServers(ShowDNS(name));
    if (shown.dhcp) return {};
    return std::move(shown.servers);
  }

  // servers[0] as the first server, the others after it in order.
  base::Error SetServers(const std::string& name, const std::vector<std::string>& servers) {
    if (base::Error err = options_.runner->Run(
            kNetshProgram,
            {"interface", "ip", "set", "dns", NameArgument(name), "static", servers[0]})) {
      return base::Errorf("Failed to set DNS for interface {}: {}", name, err);
    }
    for (std::size_t i = 1; i < servers.size(); ++i) {
      if (base::Error err = options_.runner->Run(
              kNetshProgram, {"interface", "ip", "add", "dns", NameArgument(name),
                              "addr=" + servers[i], "index=" + std::to_string(i + 1)})) {
        return base::Errorf("Failed to add DNS for interface {}: {}", name, err);
      }
    }
    return {};
  }

  const WindowsOptions options_;
  base::Mutex mu_;
  bool snapshot_taken_ GUARDED_BY(mu_) = false;  // guarded by mu_
  std::vector<Entry> dhcp_snapshot_
      GUARDED_BY(mu_);     // guarded by mu_: DHCP servers seen before the first add
  ChangeWatches watches_;  // last: watches read through this applier
};

}  // namespace

std::unique_ptr<DNSApplier> NewNetshApplier(WindowsOptions options) {
  return std::make_unique<NetshApplier>(std::move(options));
}

std::shared_ptr<Manager> NewManagerWindows(WindowsOptions options) {
  options = WithDefaults(std::move(options));
  std::vector<std::unique_ptr<DNSApplier>> appliers;
  appliers.push_back(NewPowerShellApplier(options));
  appliers.push_back(NewNetshApplier(options));
  return NewManager(std::move(appliers));
}

}  // namespace cv::platdns
