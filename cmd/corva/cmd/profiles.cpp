#include "cmd/corva/cmd/profiles.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/output.h"
#include "cmd/corva/cmd/sanitize.h"
#include "cmd/corva/cmd/state_words.h"
#include "cmd/corva/cmd/terminal.h"
#include "cmd/corva/cmd/watch.h"
#include "pkg/cryptography/registration.h"
#include "pkg/profiles/profshared/errors.h"

namespace cv::corva {
namespace {

using profshared::ErrProfileNotFound;
using profshared::Profile;

constexpr auto kJoinPollInterval = std::chrono::milliseconds(250);

base::Error NotFound(const std::string& reference, const base::Error& cause) {
  return base::Errorf("corva {} not found: {}", base::Quote(reference), cause);
}

base::Error RenderProfileList(const Invocation& inv, const base::Context& ctx) {
  auto profiles = API(inv).ListProfiles(ctx);
  if (!profiles.ok()) return profiles.error();
  if (profiles->empty()) return inv.out.Write("No corvas.\n");
  Table table;
  table.headers = {"Current", "Active", "Name", "Status", "ID"};
  table.header_align = {Align::kCenter, Align::kLeft, Align::kLeft, Align::kLeft, Align::kLeft};
  table.cell_align = {Align::kCenter};
  for (const profshared::ProfileBrief& p : *profiles) {
    table.rows.push_back({{Plain(p.is_in_use ? "*" : "")},
                          {Plain(p.is_active ? "*" : "")},
                          {Plain(p.name)},
                          {ColorizeState(p.status)},
                          {Plain(p.id)}});
  }
  return WriteTable(inv.out, table);
}

base::Error RunList(Invocation& inv) {
  return RunWatchableView(inv.ctx, inv.out, inv.FlagSet("watch"),
                          [&](const base::Context& ctx) { return RenderProfileList(inv, ctx); });
}

base::Error RunRename(Invocation& inv) {
  auto profile = ResolveProfile(inv, inv.args[0]);
  if (!profile.ok()) return profile.error();
  profshared::UpdateProfile update;
  update.name = inv.args[1];
  auto renamed = API(inv).UpdateProfile(inv.ctx, profile->id, update);
  if (!renamed.ok()) return renamed.error();
  return WriteActionConfirmation(inv, "Renamed corva to " + renamed->name + ".");
}

base::Error RunDelete(Invocation& inv) {
  auto profile = ResolveProfile(inv, inv.args[0]);
  if (!profile.ok()) return profile.error();
  auto info = API(inv).GetSystemInfo(inv.ctx);
  if (!info.ok()) return info.error();
  const bool force_local = inv.FlagSet("force-local");
  CV_RETURN_IF_ERROR(API(inv).DeleteProfile(inv.ctx, profile->id, {force_local}));
  const char* verb = info->multi_user ? "Deleted" : "Reset";
  return WriteActionConfirmation(inv, fmt::format("{} corva {}.", verb, profile->name));
}

base::Error RunDown(Invocation& inv) {
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  auto down = API(inv).DeactivateProfile(inv.ctx, profile->id, {});
  if (!down.ok()) return down.error();
  return WriteActionConfirmation(inv, "Deactivated corva " + down->name + ".");
}

using RefreshFn = std::function<base::Result<Profile>(const Profile&)>;

base::Error WriteJoinIntro(const Invocation& inv, const Profile& profile) {
  std::string text =
      "To join this node to a corva,\nscan the QR code below with your mobile device:\n\n";
  const auto& image = profile.registration.image_text;
  const std::string& qr = image ? image->data : profile.registration.url;
  std::size_t start = 0;
  while (start <= qr.size()) {
    const std::size_t end = qr.find('\n', start);
    text += "  " + qr.substr(start, end - start) + "\n";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  text += fmt::format("         Model: {}\n        Serial: {}\n", profile.identity.model,
                      profile.identity.serial);
  const std::string_view controller = base::TrimSpace(profile.controller);
  if (!controller.empty() && !base::EqualFold(controller, cryptography::kDefaultServiceHost)) {
    text += fmt::format("    Controller: {}\n", controller);
  }
  text += "\nWaiting for the node to join the corva...";
  return inv.err.Write(SanitizeText(text));
}

base::Error WaitForCorvaJoin(const Invocation& inv, const RefreshFn& refresh, Profile profile) {
  if (profile.registration.is_registered) {
    return inv.out.Write(
        SanitizeText(fmt::format("This node has already joined corva {}.\n", profile.name)));
  }
  CV_RETURN_IF_ERROR(WriteJoinIntro(inv, profile));
  // The spinner moves the cursor: on anything but a terminal those would be stray bytes, and the
  // waiting line just ends.
  const bool spin = IsTerminalWriter(inv.err);
  static constexpr char kSpinner[] = {'/', '-', '\\', '|'};
  for (std::size_t i = 0;; ++i) {
    if (spin) CV_RETURN_IF_ERROR(inv.err.Write(std::string("\033[1D") + kSpinner[i % 4]));
    auto next = refresh(profile);
    if (!next.ok()) return next.error();
    profile = std::move(*next);
    if (profile.registration.is_registered) break;
    if (inv.ctx.Wait(kJoinPollInterval)) return inv.ctx.Err();
  }
  CV_RETURN_IF_ERROR(inv.err.Write(spin ? "\033[45D" : "\n"));
  return inv.out.Write(SanitizeText(fmt::format("Joined corva {}.\n", profile.name)));
}

}  // namespace

base::Result<Profile> GetCurrentProfile(const Invocation& inv) {
  auto profile = API(inv).GetUsedProfile(inv.ctx);
  if (!profile.ok() && profile.error().Is(profshared::ErrNoProfileInUse)) {
    return base::Errorf("no current corva; run 'corva up' to join or activate one: {}",
                        profile.error());
  }
  return profile;
}

base::Result<Profile> ResolveProfile(const Invocation& inv, const std::string& reference) {
  // No profile has a blank ID or name; an empty one would even address another route.
  if (base::TrimSpace(reference).empty()) return NotFound(reference, ErrProfileNotFound);
  auto by_id = API(inv).GetProfile(inv.ctx, reference);
  if (by_id.ok() || !by_id.error().Is(ErrProfileNotFound)) return by_id;
  auto by_name = API(inv).GetProfileByName(inv.ctx, reference);
  if (!by_name.ok() && by_name.error().Is(ErrProfileNotFound)) {
    return NotFound(reference, by_name.error());
  }
  return by_name;
}

base::Result<Profile> GetCorvaByID(const Invocation& inv, const std::string& id) {
  auto profile = API(inv).GetProfile(inv.ctx, id);
  if (!profile.ok() && profile.error().Is(ErrProfileNotFound)) {
    return NotFound(id, profile.error());
  }
  return profile;
}

Completions CompleteProfileName(Invocation& inv, const std::vector<std::string>&,
                                const std::string& typed) {
  auto profiles = API(inv).ListProfiles(inv.ctx);
  if (!profiles.ok()) return Completions{{}, true};
  Completions out;
  std::set<std::string> seen;
  for (const profshared::ProfileBrief& p : *profiles) {
    AppendCompletionValue(out.values, seen, p.name, p.id, typed, false);
    AppendCompletionValue(out.values, seen, p.id, p.name, typed, false);
  }
  return out;
}

base::Error RunJoinWithController(const Invocation& inv, const std::string& controller) {
  auto standby = API(inv).GetStandbyProfile(inv.ctx, controller);
  if (standby.ok()) {
    // A standby profile may not be visible yet: keep showing it until it is.
    return WaitForCorvaJoin(
        inv,
        [&](const Profile& shown) -> base::Result<Profile> {
          auto next = API(inv).GetProfile(inv.ctx, shown.id);
          if (!next.ok() && next.error().Is(ErrProfileNotFound)) return shown;
          return next;
        },
        std::move(*standby));
  }
  if (!standby.error().Is(ErrProfileNotFound)) return standby.error();
  auto used = API(inv).GetUsedProfile(inv.ctx);
  if (!used.ok()) return used.error();
  return WaitForCorvaJoin(
      inv, [&](const Profile& shown) { return API(inv).GetProfile(inv.ctx, shown.id); },
      std::move(*used));
}

Command ListCommand() {
  Command c;
  c.use = "list";
  c.group = "management";
  c.short_help = "List corvas";
  c.long_help =
      "List all corvas visible to the calling subject. Current is used by commands without an "
      "explicit CORVA; Active owns the live tunnel.\n\nUse --watch to refresh once a second "
      "until aborted.";
  c.args = NoArgs();
  c.flags = {WatchFlag()};
  c.run = RunList;
  return c;
}

Command RenameCommand() {
  Command c;
  c.use = "rename CORVA NEW_NAME";
  c.group = "management";
  c.short_help = "Rename a corva";
  c.long_help = "Rename the exact corva ID or name.";
  c.args = ExactArgs(2);
  c.run = RunRename;
  c.complete = CompleteProfileName;
  return c;
}

Command DeleteCommand() {
  Command c;
  c.use = "delete CORVA";
  c.group = "management";
  c.short_help = "Delete a corva";
  c.long_help =
      "Unregister the corva with its controller before deleting local state. CORVA is an exact "
      "ID or name.\n\nUse --force-local only when controller-confirmed deletion is not possible.";
  c.args = ExactArgs(1);
  c.flags = {FlagSpec{"force-local", FlagKind::kSwitch, "",
                      "Skip controller unregistration and delete local state"}};
  c.run = RunDelete;
  c.complete = CompleteProfileName;
  return c;
}

Command JoinCommand() {
  Command c;
  c.use = "join";
  c.group = "management";
  c.short_help = "Join a corva";
  c.long_help = "Display a QR code and wait for this node to join a corva.";
  c.args = NoArgs();
  c.flags = {
      FlagSpec{"controller", FlagKind::kText, "", "Controller host for the corva being joined"}};
  c.run = [](Invocation& inv) { return RunJoinWithController(inv, inv.FlagText("controller")); };
  return c;
}

Command DownCommand() {
  Command c;
  c.use = "down";
  c.group = "connectivity";
  c.short_help = "Deactivate the current corva";
  c.long_help =
      "Disconnect the current corva without clearing it. Use corva up CORVA to activate a "
      "specific corva.";
  c.args = NoArgs();
  c.run = RunDown;
  return c;
}

}  // namespace cv::corva
