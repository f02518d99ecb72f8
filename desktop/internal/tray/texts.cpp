#include "desktop/internal/tray/texts.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>

#include "base/strings.h"
#include "desktop/internal/agent/client_provider.h"

namespace cv::tray {
namespace {

struct StatusRow {
  const char* text_key;
  const char* recommendation_key;  // null: none
  IconSlot icon;
  bool blinks;
  bool error_label;
};

const std::map<std::string, StatusRow, std::less<>>& StatusTable() {
  static const std::map<std::string, StatusRow, std::less<>> table = {
      {"Up", {"up", nullptr, IconSlot::kActive, false, false}},
      {"NoPeers", {"no_peers", nullptr, IconSlot::kActive, false, false}},
      {"NoSelection", {"no_selection", "select_peer_nodes", IconSlot::kActive, false, false}},
      {"Activating", {"activating", nullptr, IconSlot::kActive, true, false}},
      {"Deactivating", {"deactivating", nullptr, IconSlot::kActive, true, false}},
      {"Reactivating", {"reactivating", nullptr, IconSlot::kActive, true, false}},
      {"Degraded", {"degraded", "check_peer_availability", IconSlot::kProblem, false, true}},
      {"Broken", {"broken", "check_peer_availability", IconSlot::kProblem, false, true}},
      {"Timeout", {"activation_timed_out", nullptr, IconSlot::kProblem, true, false}},
      {"Error", {"error", "restart_computer", IconSlot::kProblem, true, true}},
      {"Down", {"inactive", "activate_corva", IconSlot::kInactive, false, false}},
      {"", {"inactive", "activate_corva", IconSlot::kInactive, false, false}},
      {"Unregistered",
       {"unregistered", "open_manage_to_register", IconSlot::kInactive, false, false}},
      {"Unknown", {"unknown", "waiting_for_start", IconSlot::kUnknown, false, false}},
  };
  return table;
}

const StatusRow* Row(const std::string& status) {
  auto it = StatusTable().find(status);
  return it == StatusTable().end() ? nullptr : &it->second;
}

bool HasErrorLabel(const runshared::RuntimeInfo& info) {
  const StatusRow* row = Row(info.status);
  return row != nullptr && row->error_label && !info.error.empty();
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<std::string> NodeStatusValue(const runshared::Node& node) {
  for (const std::string* v : {&node.effective_link_status, &node.link_status, &node.node_status}) {
    std::string t = Trimmed(*v);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

}  // namespace

bool IsBlinkingStatus(const std::string& status) {
  const StatusRow* row = Row(status);
  return row != nullptr && row->blinks;
}

std::string TrayHumanRuntimeStatus(const uii18n::Localizer& l, const std::string& status) {
  const StatusRow* row = Row(status);
  if (row == nullptr) return Trimmed(status);
  return l.T(std::string("tray.runtime_status.") + row->text_key);
}

std::optional<std::string> TrayStatusRecommendation(const uii18n::Localizer& l,
                                                    const std::string& status) {
  const StatusRow* row = Row(status);
  if (row == nullptr || row->recommendation_key == nullptr) return std::nullopt;
  return l.T(std::string("tray.recommendation.") + row->recommendation_key);
}

IconSlot TrayIconForRuntimeStatusBlink(const std::string& status, bool blink_on) {
  const StatusRow* row = Row(status);
  if (row == nullptr) return IconSlot::kInactive;
  if (row->blinks && !blink_on) return IconSlot::kUnknown;
  return row->icon;
}

std::string TrayStatusLabel(const uii18n::Localizer& l, const runshared::RuntimeInfo& info) {
  if (HasErrorLabel(info)) return TrayErrorStatusLabel(l, info.error);
  return l.TF("tray.label.status", {TrayHumanRuntimeStatus(l, info.status)});
}

std::string TrayErrorStatusLabel(const uii18n::Localizer& l, const std::string& text) {
  std::string trimmed = Trimmed(text);
  if (trimmed.empty()) trimmed = l.T("tray.label.unknown_error");
  return l.TF("tray.label.error", {trimmed});
}

std::string TrayTooltipForRuntimeInfo(const uii18n::Localizer& l,
                                      const runshared::RuntimeInfo& info) {
  if (HasErrorLabel(info)) return TrayErrorStatusLabel(l, info.error);
  return l.T("tray.app_name");
}

std::pair<std::string, bool> TrayStatusRecommendationLabel(const uii18n::Localizer& l,
                                                           const std::string& status) {
  std::optional<std::string> next = TrayStatusRecommendation(l, status);
  if (!next) return {"", false};
  return {l.TF("tray.label.next", {*next}), true};
}

std::string TrayStatusErrorMessage(const uii18n::Localizer& l, const base::Error& err,
                                   const std::string& fallback) {
  if (agent::IsTransportLikeError(err)) return l.T("tray.error.service_not_running");
  std::string text = Trimmed(err.Message());
  return text.empty() ? fallback : text;
}

std::string FormatThroughput(std::uint64_t bps) {
  static constexpr const char* kUnits[] = {"bps", "Kbps", "Mbps", "Gbps"};
  std::uint64_t value = bps;
  for (const char* unit : kUnits) {
    if (value < 1024) return fmt::format("{} {}", value, unit);
    value /= 1024;
  }
  return fmt::format("{} Tbps", value);
}

std::optional<std::string> FormatActiveDuration(base::Time now,
                                                const profshared::ProfileBrief& profile) {
  if (!profile.is_up || !profile.active_since) return std::nullopt;
  const double seconds = std::chrono::duration<double>(now.Sub(*profile.active_since)).count();
  const std::int64_t total = std::max<std::int64_t>(0, std::llround(seconds));
  return fmt::format("{:02d}:{:02d}:{:02d}", total / 3600, total / 60 % 60, total % 60);
}

std::vector<trayConnectivityTargetState> TrayNodeTargetStates(const runshared::Node& node) {
  std::vector<trayConnectivityTargetState> states;
  if (!node.connectivity) return states;
  auto add = [&](const std::string& id, bool can_select) {
    if (!base::TrimSpace(id).empty()) states.push_back({id, can_select});
  };
  if (!node.connectivity->target_refs.empty()) {
    for (const auto& ref : node.connectivity->target_refs) add(ref.id, ref.can_select);
  } else {
    for (const auto& target : node.connectivity->targets) add(target.id, target.can_select);
  }
  return states;
}

runshared::Nodes FilterTraySelectableNodes(const runshared::Nodes& nodes) {
  runshared::Nodes listed;
  for (const runshared::Node& node : nodes) {
    if (node.is_self || !node.connectivity || TrayNodeTargetStates(node).empty()) continue;
    const auto& summary = node.connectivity->summary;
    if (summary.is_selected || summary.can_select) listed.push_back(node.Clone());
  }
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    const std::string ta = Lower(TrayNodeTitle(a)), tb = Lower(TrayNodeTitle(b));
    if (ta != tb) return ta < tb;
    return a.serial < b.serial;
  });
  return listed;
}

std::string TrayNodeTitle(const runshared::Node& node) {
  std::string name = Trimmed(node.name);
  return name.empty() ? Trimmed(node.serial) : name;
}

std::string TrayNodeStatusLabel(const uii18n::Localizer& l, const runshared::Node& node) {
  std::optional<std::string> value = NodeStatusValue(node);
  if (!value) return l.T("tray.label.node_status_unknown");
  const std::string key = "tray.node_status." + *value;
  std::string text = l.T(key);
  return l.TF("tray.label.node_status", {text == key ? *value : text});
}

std::string TrayNodeTooltip(const uii18n::Localizer& l, const runshared::Node& node) {
  const std::string label = TrayNodeStatusLabel(l, node);
  const bool selected = node.connectivity && node.connectivity->summary.is_selected;
  const bool selectable = node.connectivity && node.connectivity->summary.can_select;
  if (selected) return l.TF("tray.node_tooltip.deselect", {label});
  if (selectable) return l.TF("tray.node_tooltip.select", {label});
  return label;
}

std::string TrayNodesMenuTitle(const uii18n::Localizer& l, const runshared::Nodes& listed) {
  std::vector<const runshared::Node*> selected;
  for (const runshared::Node& node : listed) {
    if (node.connectivity && node.connectivity->summary.is_selected) selected.push_back(&node);
  }
  if (selected.size() == 1)
    return l.TF("tray.menu.nodes.title_single", {TrayNodeTitle(*selected[0])});
  if (selected.empty()) return l.T("tray.menu.nodes.title_none_selected");
  return l.TF("tray.menu.nodes.title_count", {std::to_string(selected.size())});
}

std::optional<std::vector<std::string>> TrayNodeConnectivityUpdate(const runshared::Node& node) {
  std::vector<trayConnectivityTargetState> states = TrayNodeTargetStates(node);
  if (states.empty()) return std::nullopt;
  if (node.connectivity->summary.is_selected) return std::vector<std::string>{};
  std::vector<std::string> ids;
  for (const auto& s : states) {
    if (s.canSelect) ids.push_back(s.id);
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

std::vector<std::string> OsPreferredLocales() {
  std::vector<std::string> names;
  if (const char* language = std::getenv("LANGUAGE"); language != nullptr) {
    std::string_view rest(language);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      std::string_view one = rest.substr(0, colon);
      if (!one.empty()) names.emplace_back(one);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      names.emplace_back(value);
      break;
    }
  }
  return names;
}

std::string ResolveTrayLocale(const std::string& locale) {
  std::vector<std::string> candidates;
  if (!base::TrimSpace(locale).empty()) candidates.push_back(locale);
  for (std::string& name : OsPreferredLocales()) candidates.push_back(std::move(name));
  return uii18n::MatchLocale(candidates);
}

}  // namespace cv::tray
