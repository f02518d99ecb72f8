#include <initializer_list>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "pkg/platform/platdns/logger.h"
#include "pkg/platform/platdns/windows_appliers.h"
#include "pkg/platform/platdns/windows_inputs.h"

namespace cv::platdns {
namespace {

// Marks the policy rule of an add that put the suffix into the search list, so that only such
// an add's teardown (also after a crash) takes the suffix out again.
constexpr std::string_view kSuffixAddedComment = "corvad added the search suffix";

constexpr char kProbeScript[] =
    R"(if (Get-Command "Get-DnsClientServerAddress" -ErrorAction SilentlyContinue) { exit 0 } else { exit 1 })";

// A script: a line break, the lines, a line break and one tab.
std::string Script(std::initializer_list<std::string> lines) {
  std::string script = "\n";
  for (const std::string& line : lines) {
    script += line;
    script += '\n';
  }
  script += '\t';
  return script;
}

std::string AddScript(const std::string& address, const std::string& suffix) {
  const std::string comment = PowerShellLiteral(kSuffixAddedComment);
  return Script({
      "\t$owned = @(Get-DnsClientNrptRule | Where-Object { $_.NameServers -contains " + address +
          " -and $_.Comment -eq " + comment + " }).Count -gt 0",
      "\tGet-DnsClientNrptRule | Where-Object { $_.NameServers -contains " + address +
          " } | Remove-DnsClientNrptRule -Force",
      "\t$list = (Get-DnsClientGlobalSetting).SuffixSearchList",
      "\tif ($list -notcontains " + suffix + ") {",
      "\t\tSet-DnsClientGlobalSetting -SuffixSearchList (@(" + suffix + ") + $list)",
      "\t\t$owned = $true",
      "\t}",
      "\tif ($owned) {",
      "\t\tAdd-DnsClientNrptRule -Namespace \".\" -NameServers " + address + " -Comment " + comment,
      "\t} else {",
      "\t\tAdd-DnsClientNrptRule -Namespace \".\" -NameServers " + address,
      "\t}",
      "\tClear-DnsClientCache",
  });
}

std::string TeardownScript(const std::string& address, const std::string& suffix) {
  return Script({
      "\t$rules = @(Get-DnsClientNrptRule | Where-Object { $_.NameServers -contains " + address +
          " })",
      "\t$owned = @($rules | Where-Object { $_.Comment -eq " +
          PowerShellLiteral(kSuffixAddedComment) + " }).Count -gt 0",
      "\t$rules | Remove-DnsClientNrptRule -Force",
      "\tif ($owned) {",
      "\t\tSet-DnsClientGlobalSetting -SuffixSearchList @((Get-DnsClientGlobalSetting)."
      "SuffixSearchList | Where-Object { $_ -ne " +
          suffix + " })",
      "\t}",
      "\tClear-DnsClientCache",
  });
}

const std::string& ReadScript() {
  static const std::string script = Script({
      R"(	$Adapters = Get-NetAdapter | Where-Object { $_.Status -eq "Up" })",
      "\tforeach ($Adapter in $Adapters) {",
      "\t\t$guid = $Adapter.InterfaceGuid",
      R"(		$regPath = "HKLM:\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\$guid")",
      "\t\t$static = (Get-ItemProperty -Path $regPath -ErrorAction SilentlyContinue).NameServer",
      "\t\t$dhcp   = (Get-ItemProperty -Path $regPath -ErrorAction SilentlyContinue)"
      ".DhcpNameServer",
      "\t\tif (-not [string]::IsNullOrEmpty($static)) {",
      R"(			$static -split '[,\s]+' | Where-Object { $_ -ne "" } | ForEach-Object { Write-Output "static:$_" })",
      "\t\t} elseif (-not [string]::IsNullOrEmpty($dhcp)) {",
      R"(			$dhcp -split '[,\s]+' | Where-Object { $_ -ne "" } | ForEach-Object { Write-Output "dhcp:$_" })",
      "\t\t}",
      "\t}",
  });
  return script;
}

std::string RecoveryAdaptersScript(const std::string& address) {
  return Script({
      "\t$Adapters = Get-NetAdapter",
      "\tforeach ($Adapter in $Adapters) {",
      "\t\t$guid = $Adapter.InterfaceGuid",
      R"(		$regPath = "HKLM:\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\$guid")",
      "\t\t$nameServerRaw = (Get-ItemProperty -Path $regPath -ErrorAction SilentlyContinue)"
      ".NameServer",
      "\t\t$StaticDNS = if (-not [string]::IsNullOrEmpty($nameServerRaw)) {",
      R"(			$nameServerRaw -split '[,\s]+' | Where-Object { $_ -ne "" })",
      "\t\t} else { @() }",
      "\t\t$RemainingDNS = $StaticDNS | Where-Object { $_ -ne " + address + " }",
      "\t\tif ($RemainingDNS.Count -eq 0) {",
      "\t\t\tSet-DnsClientServerAddress -InterfaceIndex $Adapter.InterfaceIndex "
      "-ResetServerAddresses -ErrorAction SilentlyContinue",
      "\t\t} else {",
      "\t\t\tSet-DnsClientServerAddress -InterfaceIndex $Adapter.InterfaceIndex "
      "-ServerAddresses $RemainingDNS -ErrorAction SilentlyContinue",
      "\t\t}",
      "\t}",
  });
}

// Parses the read script's "static:ADDRESS" and "dhcp:ADDRESS" lines; the first occurrence of an
// address wins.
std::vector<Entry> ParseReadOutput(std::string_view output) {
  std::vector<Entry> entries;
  std::set<base::AddrPort> seen;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = base::TrimSpace(output.substr(0, end));
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);

    std::string_view source;
    std::string_view rest;
    for (std::string_view candidate :
         {std::string_view(kSourceStatic), std::string_view(kSourceDHCP)}) {
      const std::string prefix = std::string(candidate) + ":";
      if (line.substr(0, prefix.size()) == prefix) {
        source = candidate;
        rest = line.substr(prefix.size());
      }
    }
    if (source.empty()) continue;
    base::Result<base::Addr> address = base::ParseAddr(base::TrimSpace(rest));
    if (!address.ok()) continue;
    const base::AddrPort server(*address, 53);
    if (!seen.insert(server).second) continue;
    entries.push_back(Entry{server, std::string(source)});
  }
  return entries;
}

class PowerShellApplier : public DNSApplier {
 public:
  explicit PowerShellApplier(WindowsOptions options) : options_(WithDefaults(std::move(options))) {}

  base::Error AddDNSEntry(const Entry& entry) override {
    CV_ASSIGN_OR_RETURN(std::string address, ServerAddressText(entry));
    CV_RETURN_IF_ERROR(ValidateDNSSuffix(options_.suffix));
    CommandOutput run = RunScript(AddScript(PowerShellLiteral(address), Suffix()));
    if (run.error) {
      return base::Errorf("PowerShell NRPT setup failed: {}, Output: {}", run.error, run.output);
    }
    return {};
  }

  bool Detect() override {
    if (options_.runner->Run(kPowerShellProgram, {"-Command", kProbeScript})) {
      Log().Debug(
          "Get-DnsClientServerAddress cmdlet not found, PowerShell DNS management is likely not "
          "supported");
      return false;
    }
    Log().Debug(
        "Get-DnsClientServerAddress cmdlet is available, PowerShell DNS management is likely "
        "supported");
    return true;
  }

  base::Result<std::vector<Entry>> GetDNSEntries() override {
    CommandOutput run = options_.runner->Output(kPowerShellProgram, {"-Command", ReadScript()});
    if (run.error) return base::Errorf("PowerShell command failed: {}", run.error);
    return ParseReadOutput(run.output);
  }

  bool HasCapability(Capability capability) const override {
    return capability == Capability::kApplyEntries || capability == Capability::kReadEntries ||
           capability == Capability::kWatchChanges;
  }

  std::string Name() const override { return "PowerShell"; }

  base::Error Recover(const Entry& entry) override {
    CV_ASSIGN_OR_RETURN(std::string address, ServerAddressText(entry));
    CV_RETURN_IF_ERROR(ValidateDNSSuffix(options_.suffix));
    const std::string literal = PowerShellLiteral(address);
    base::Error adapters_error;
    if (CommandOutput run = RunScript(RecoveryAdaptersScript(literal)); run.error) {
      adapters_error = base::Errorf("PowerShell recovery (adapters) failed: {}, Output: {}",
                                    run.error, run.output);
    }
    base::Error nrpt_error;
    if (CommandOutput run = RunScript(TeardownScript(literal, Suffix())); run.error) {
      nrpt_error =
          base::Errorf("PowerShell recovery (NRPT) failed: {}, Output: {}", run.error, run.output);
    }
    if (adapters_error && nrpt_error) {
      return base::Errorf("{}\n{}", adapters_error, nrpt_error);
    }
    return adapters_error ? adapters_error : nrpt_error;
  }

  base::Error RemoveDNSEntry(const Entry& entry) override {
    CV_ASSIGN_OR_RETURN(std::string address, ServerAddressText(entry));
    CV_RETURN_IF_ERROR(ValidateDNSSuffix(options_.suffix));
    CommandOutput run = RunScript(TeardownScript(PowerShellLiteral(address), Suffix()));
    if (run.error) {
      return base::Errorf("PowerShell NRPT teardown failed: {}, Output: {}", run.error, run.output);
    }
    return {};
  }

  base::Error WatchDNSChanges(const base::Context& ctx, EntriesCallback on_change,
                              WatchFailureCallback on_failure) override {
    return WatchForDNSChanges(
        ctx, watches_, options_.interfaces_key, [this] { return GetDNSEntries(); },
        std::move(on_change), std::move(on_failure));
  }

 private:
  std::string Suffix() const { return PowerShellLiteral(options_.suffix); }

  CommandOutput RunScript(const std::string& script) {
    return options_.runner->CombinedOutput(kPowerShellProgram, {"-Command", script});
  }

  const WindowsOptions options_;
  ChangeWatches watches_;  // last: watches read through this applier
};

}  // namespace

std::unique_ptr<DNSApplier> NewPowerShellApplier(WindowsOptions options) {
  return std::make_unique<PowerShellApplier>(std::move(options));
}

}  // namespace cv::platdns
