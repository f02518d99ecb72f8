// The Windows DNS appliers: PowerShell (a name resolution policy rule for every name, the
// internal node-name suffix in the global suffix search list) and netsh (per-interface server
// lists). Both run their programs through a command runner, so the exact command lines can be
// checked anywhere; their change watch stands in for the registry watch of the interfaces' key.
//
// Nothing from outside changes what a command does: the suffix must be a DNS name, addresses
// must be plain addresses without a zone, interface names holding a double quote are refused,
// PowerShell literals are single-quoted with their quotes doubled, and programs are started by
// absolute path.
#pragma once

#include <memory>
#include <string>

#include "pkg/platform/platdns/applier.h"
#include "pkg/platform/platdns/change_watch.h"
#include "pkg/platform/platdns/command_runner.h"
#include "pkg/platform/platdns/manager.h"

namespace cv::platdns {

// The suffix under which the host's short names reach the agent's DNS service.
inline constexpr char kInternalNodeNameSuffix[] = "corvanet.internal";

inline constexpr char kPowerShellProgram[] =
    R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";
inline constexpr char kNetshProgram[] = R"(C:\Windows\System32\netsh.exe)";

struct WindowsOptions {
  // Runs the programs; empty: the system's runner behind the command log.
  std::shared_ptr<CommandRunner> runner;
  std::string suffix = kInternalNodeNameSuffix;
  // What stands in for the interfaces' registry key; empty: the host's resolver configuration.
  ChangeNotifierFactory interfaces_key;
};

std::unique_ptr<DNSApplier> NewPowerShellApplier(WindowsOptions options);
std::unique_ptr<DNSApplier> NewNetshApplier(WindowsOptions options);

// NewManager over the PowerShell applier, then a fresh netsh applier.
std::shared_ptr<Manager> NewManagerWindows(WindowsOptions options = {});

}  // namespace cv::platdns
