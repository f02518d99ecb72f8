#include "desktop/internal/tray/texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "base/io_errors.h"

namespace cv::tray {
namespace {

const uii18n::Localizer& L() {
  static const uii18n::Localizer l = uii18n::LoadCatalog("en");
  return l;
}

TEST(TrayTexts, RuntimeStatusRows) {
  struct Case {
    const char* status;
    const char* error;
    const char* label;
    const char* next;  // "" when none
    IconSlot icon;
    bool blinks;
    const char* tooltip;
  } cases[] = {
      {"Up", "", "Status: Up", "", IconSlot::kActive, false, "Corvanet"},
      {"NoPeers", "", "Status: No Peers Available", "", IconSlot::kActive, false, "Corvanet"},
      {"NoSelection", "", "Status: No Selection", "Next: Select peer nodes", IconSlot::kActive,
       false, "Corvanet"},
      {"Activating", "", "Status: Activating...", "", IconSlot::kActive, true, "Corvanet"},
      {"Deactivating", "", "Status: Deactivating...", "", IconSlot::kActive, true, "Corvanet"},
      {"Reactivating", "", "Status: Reactivating...", "", IconSlot::kActive, true, "Corvanet"},
      {"Degraded", "", "Status: Degraded", "Next: Check peer availability", IconSlot::kProblem,
       false, "Corvanet"},
      {"Broken", "  peer lost ", "Error: peer lost", "Next: Check peer availability",
       IconSlot::kProblem, false, "Error: peer lost"},
      {"Timeout", "x", "Status: Activation timed out", "", IconSlot::kProblem, true, "Corvanet"},
      {"Error", "", "Status: Error", "Next: Restart your computer", IconSlot::kProblem, true,
       "Corvanet"},
      {"Error", " ", "Error: Unknown error", "Next: Restart your computer", IconSlot::kProblem,
       true, "Error: Unknown error"},
      {"Down", "", "Status: Inactive", "Next: Activate a corva", IconSlot::kInactive, false,
       "Corvanet"},
      {"", "", "Status: Inactive", "Next: Activate a corva", IconSlot::kInactive, false,
       "Corvanet"},
      {"Unregistered", "", "Status: Unregistered", "Next: Open Manage... to register",
       IconSlot::kInactive, false, "Corvanet"},
      {"Unknown", "", "Status: Unknown", "Next: Waiting for Corvanet to start...",
       IconSlot::kUnknown, false, "Corvanet"},
      {"Sideways", "", "Status: Sideways", "", IconSlot::kInactive, false, "Corvanet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + "/" + c.error);
    runshared::RuntimeInfo info{c.status, "", c.error};
    EXPECT_EQ(TrayStatusLabel(L(), info), c.label);
    auto [next, has] = TrayStatusRecommendationLabel(L(), c.status);
    EXPECT_EQ(next, c.next);
    EXPECT_EQ(has, std::string(c.next) != "");
    EXPECT_EQ(TrayIconForRuntimeStatusBlink(c.status, true), c.icon);
    EXPECT_EQ(IsBlinkingStatus(c.status), c.blinks);
    EXPECT_EQ(TrayIconForRuntimeStatusBlink(c.status, false),
              c.blinks ? IconSlot::kUnknown : c.icon);
    EXPECT_EQ(TrayTooltipForRuntimeInfo(L(), info), c.tooltip);
  }
}

TEST(TrayTexts, ErrorMessagesAndThroughput) {
  EXPECT_EQ(TrayStatusErrorMessage(L(), base::Error::New("dial: connection refused"), "fb"),
            "Corvanet service is not running");
  EXPECT_EQ(TrayStatusErrorMessage(L(), base::Error::New(" forbidden "), "fb"), "forbidden");
  EXPECT_EQ(TrayStatusErrorMessage(L(), base::Error::New("  "), "fb"), "fb");
  struct Case {
    std::uint64_t bps;
    const char* want;
  } cases[] = {{0, "0 bps"},
               {1023, "1023 bps"},
               {1024, "1 Kbps"},
               {1536, "1 Kbps"},
               {1048576, "1 Mbps"},
               {1099511627776ull, "1 Tbps"},
               {1125899906842624ull, "1024 Tbps"}};
  for (const Case& c : cases) EXPECT_EQ(FormatThroughput(c.bps), c.want) << c.bps;
}

TEST(TrayTexts, ActiveDuration) {
  const base::Time now = base::Time::FromUnix(1714557600, 0);
  auto since = [&](std::chrono::nanoseconds ago) {
    profshared::ProfileBrief p;
    p.is_up = true;
    p.active_since = now.Add(-ago);
    return p;
  };
  using std::chrono::hours;
  using std::chrono::milliseconds;
  EXPECT_EQ(FormatActiveDuration(now, since(milliseconds(3725500))), "01:02:06");
  EXPECT_EQ(FormatActiveDuration(now, since(milliseconds(3725499))), "01:02:05");
  EXPECT_EQ(FormatActiveDuration(now, since(hours(100))), "100:00:00");
  EXPECT_EQ(FormatActiveDuration(now, since(-hours(1))), "00:00:00");
  profshared::ProfileBrief no_since;
  no_since.is_up = true;
  EXPECT_EQ(FormatActiveDuration(now, no_since), std::nullopt);
  profshared::ProfileBrief down = since(hours(1));
  down.is_up = false;
  EXPECT_EQ(FormatActiveDuration(now, down), std::nullopt);
}

runshared::Node MakeNode(std::string serial, std::string name, bool selected, bool selectable,
                         std::vector<std::pair<std::string, bool>> targets) {
  runshared::Node n;
  n.serial = std::move(serial);
  n.name = std::move(name);
  runshared::NodeConnectivity c;
  c.summary.is_selected = selected;
  c.summary.can_select = selectable;
  for (auto& [id, can] : targets) {
    runshared::NodeConnectivityTargetRef ref;
    ref.id = id;
    ref.can_select = can;
    c.target_refs.push_back(ref);
  }
  n.connectivity = c;
  return n;
}

TEST(TrayTexts, NodeFilterOrderAndTexts) {
  runshared::Node self = MakeNode("s0", "me", true, true, {{"t", true}});
  self.is_self = true;
  runshared::Node blank_targets = MakeNode("s1", "b", true, true, {{"  ", true}});
  runshared::Node neither = MakeNode("s2", "c", false, false, {{"t", false}});
  runshared::Node upper = MakeNode("s9", "Alpha", false, true, {{"t1", true}, {"t2", false}});
  runshared::Node lower = MakeNode("s3", "alpha", true, false, {{"t3", false}});
  runshared::Node unnamed = MakeNode(" s5 ", "  ", false, true, {{"t", true}});
  runshared::Node full = MakeNode("s4", "zulu", false, true, {});
  runshared::NodeConnectivityTarget target;
  target.id = "ft";
  target.can_select = true;
  full.connectivity->targets.push_back(target);
  runshared::Nodes listed =
      FilterTraySelectableNodes({self, blank_targets, neither, upper, lower, unnamed, full});
  std::vector<std::string> serials;
  for (const auto& n : listed) serials.push_back(n.serial);
  EXPECT_EQ(serials, (std::vector<std::string>{"s3", "s9", " s5 ", "s4"}));
  EXPECT_EQ(TrayNodeTitle(unnamed), "s5");

  EXPECT_EQ(TrayNodesMenuTitle(L(), {upper}), "No Nodes Selected");
  EXPECT_EQ(TrayNodesMenuTitle(L(), {upper, lower}), "Selected Node: alpha");
  runshared::Node second = lower;
  second.name = "beta";
  EXPECT_EQ(TrayNodesMenuTitle(L(), {upper, lower, second}), "Selected Nodes: 2");

  runshared::Node n = upper;
  n.node_status = "online";
  EXPECT_EQ(TrayNodeTooltip(L(), n), "Status: Online. Click to select");
  n.effective_link_status = "noSelection";
  EXPECT_EQ(TrayNodeTooltip(L(), n), "Status: noSelection. Click to select");
  runshared::Node none = lower;
  EXPECT_EQ(TrayNodeTooltip(L(), none), "Status unknown. Click to deselect");
  none.connectivity->summary.is_selected = false;
  none.link_status = "timedOut";
  EXPECT_EQ(TrayNodeTooltip(L(), none), "Status: Timed out");

  EXPECT_EQ(TrayNodeConnectivityUpdate(lower), std::vector<std::string>{});
  EXPECT_EQ(TrayNodeConnectivityUpdate(upper), std::vector<std::string>{"t1"});
  EXPECT_EQ(TrayNodeConnectivityUpdate(MakeNode("x", "x", false, true, {{"t", false}})),
            std::nullopt);
  EXPECT_EQ(TrayNodeConnectivityUpdate(full), std::vector<std::string>{"ft"});
}

TEST(TrayTexts, LocalesFromTheEnvironment) {
  ::setenv("LANGUAGE", "de_DE:fr", 1);
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_MESSAGES", "sv_SE.UTF-8", 1);
  ::setenv("LANG", "C", 1);
  EXPECT_EQ(OsPreferredLocales(), (std::vector<std::string>{"de_DE", "fr", "sv_SE.UTF-8"}));
  EXPECT_EQ(ResolveTrayLocale(""), "en");
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
  EXPECT_EQ(OsPreferredLocales(), std::vector<std::string>{});
  EXPECT_EQ(ResolveTrayLocale("ja-JP"), "en");
}

}  // namespace
}  // namespace cv::tray
