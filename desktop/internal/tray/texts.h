// The tray's texts and icon choice as pure functions of the localizer and their arguments: the
// status, recommendation, error and tooltip labels of the runtime information, throughput and
// active-time texts, and the node rows of the nodes submenu.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "desktop/internal/uii18n/localizer.h"
#include "pkg/profiles/profshared/profile.h"
#include "pkg/runtime/runshared/records/node.h"
#include "pkg/runtime/runshared/records/runtime_info.h"

namespace cv::tray {

enum class IconSlot { kUnknown, kActive, kProblem, kInactive };

// "Error", "Timeout", "Activating", "Deactivating" and "Reactivating".
bool IsBlinkingStatus(const std::string& status);
std::string TrayHumanRuntimeStatus(const uii18n::Localizer& l, const std::string& status);
// The recommendation of a status; none for statuses without one.
std::optional<std::string> TrayStatusRecommendation(const uii18n::Localizer& l,
                                                    const std::string& status);
IconSlot TrayIconForRuntimeStatusBlink(const std::string& status, bool blink_on);

std::string TrayStatusLabel(const uii18n::Localizer& l, const runshared::RuntimeInfo& info);
std::string TrayErrorStatusLabel(const uii18n::Localizer& l, const std::string& text);
std::string TrayTooltipForRuntimeInfo(const uii18n::Localizer& l,
                                      const runshared::RuntimeInfo& info);
// "Next: ..." and true, or "" and false.
std::pair<std::string, bool> TrayStatusRecommendationLabel(const uii18n::Localizer& l,
                                                           const std::string& status);
std::string TrayStatusErrorMessage(const uii18n::Localizer& l, const base::Error& err,
                                   const std::string& fallback);
std::string FormatThroughput(std::uint64_t bps);
// Hours, minutes and seconds since the profile's activeSince while it is up; none otherwise.
std::optional<std::string> FormatActiveDuration(base::Time now,
                                                const profshared::ProfileBrief& profile);

// The nodes submenu.
struct trayConnectivityTargetState {
  std::string id;
  bool canSelect = false;
};
std::vector<trayConnectivityTargetState> TrayNodeTargetStates(const runshared::Node& node);
// The listed nodes in title order (lower case, then serial).
runshared::Nodes FilterTraySelectableNodes(const runshared::Nodes& nodes);
std::string TrayNodeTitle(const runshared::Node& node);
std::string TrayNodeStatusLabel(const uii18n::Localizer& l, const runshared::Node& node);
std::string TrayNodeTooltip(const uii18n::Localizer& l, const runshared::Node& node);
std::string TrayNodesMenuTitle(const uii18n::Localizer& l, const runshared::Nodes& listed);
// The ids to send for a click on the node; none when nothing is to be sent.
std::optional<std::vector<std::string>> TrayNodeConnectivityUpdate(const runshared::Node& node);

// The locale names of the environment, most preferred first: "LANGUAGE" (a list separated by
// ":"), then the first of "LC_ALL", "LC_MESSAGES" and "LANG" that is set.
std::vector<std::string> OsPreferredLocales();
std::string ResolveTrayLocale(const std::string& locale);

}  // namespace cv::tray
