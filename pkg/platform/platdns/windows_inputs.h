// Checks and defaults shared by the Windows appliers: what may reach a command line.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "pkg/platform/platdns/entry.h"
#include "pkg/platform/platdns/windows_appliers.h"

namespace cv::platdns {

// The options with an empty runner or key watch replaced by the system's.
WindowsOptions WithDefaults(WindowsOptions options);

// Letters, digits and inner hyphens in labels of 1 to 63 characters, joined by single dots, at
// most 253 characters: "invalid DNS suffix %q" otherwise.
base::Error ValidateDNSSuffix(std::string_view suffix);

// The entry's address as command text: port 53 only ("Windows DNS management only supports port
// 53"), and a valid address without zone.
base::Result<std::string> ServerAddressText(const Entry& entry);

// text as a PowerShell verbatim literal: in single quotes, every quote character doubled
// (PowerShell also takes the typographic single quotes as quotes).
std::string PowerShellLiteral(std::string_view text);

}  // namespace cv::platdns
