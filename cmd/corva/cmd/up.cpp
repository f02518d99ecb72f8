#include "cmd/corva/cmd/up.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/io_errors.h"
#include "base/strings.h"
#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/output.h"
#include "cmd/corva/cmd/profiles.h"
#include "cmd/corva/cmd/read_line.h"
#include "cmd/corva/cmd/sanitize.h"
#include "cmd/corva/cmd/terminal.h"
#include "pkg/profiles/profshared/errors.h"

namespace cv::corva {
namespace {

using profshared::Profile;
using profshared::ProfileBrief;

// A decimal integer with an optional sign and leading zeros, within [1, count].
std::optional<std::size_t> ParseChoice(std::string_view text, std::size_t count) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value > count) return std::nullopt;
  }
  if (negative || value < 1) return std::nullopt;
  return value;
}

base::Result<Profile> ResolveRegisteredCorvaForUp(const Invocation& inv,
                                                  std::vector<ProfileBrief> registered) {
  if (registered.size() == 1) return GetCorvaByID(inv, registered.front().id);
  if (!IsInteractiveCommand(inv)) {
    return base::Error::New(
        "multiple registered corvas are available; activate one with 'corva up CORVA'");
  }
  std::sort(registered.begin(), registered.end(), [](const ProfileBrief& a, const ProfileBrief& b) {
    const std::string x = base::ToLower(a.name);
    const std::string y = base::ToLower(b.name);
    return x != y ? x < y : a.id < b.id;
  });
  auto chosen = PromptForCorva(inv.ctx, inv.in_fd, inv.err, registered);
  if (!chosen.ok()) return chosen.error();
  return GetCorvaByID(inv, chosen->id);
}

base::Error ActivateCorva(const Invocation& inv, const Profile& profile) {
  auto active = API(inv).ActivateProfile(inv.ctx, profile.id);
  if (!active.ok()) return active.error();
  return WriteActionConfirmation(inv, "Activated corva " + active->name + ".");
}

base::Error RunUp(Invocation& inv) {
  if (!inv.args.empty()) {
    auto profile = ResolveProfile(inv, inv.args[0]);
    if (!profile.ok()) return profile.error();
    return ActivateCorva(inv, *profile);
  }
  auto used = API(inv).GetUsedProfile(inv.ctx);
  if (!used.ok() && !used.error().Is(profshared::ErrNoProfileInUse)) return used.error();
  if (used.ok() && used->registration.is_registered) return ActivateCorva(inv, *used);
  auto profiles = API(inv).ListProfiles(inv.ctx);
  if (!profiles.ok()) return profiles.error();
  std::vector<ProfileBrief> registered;
  for (const ProfileBrief& p : *profiles) {
    if (p.is_registered) registered.push_back(p);
  }
  if (registered.empty()) return RunJoinWithController(inv, "");
  if (used.ok()) {
    return base::Error::New(
        "the current corva is not registered; activate a registered corva with 'corva up "
        "CORVA'");
  }
  auto profile = ResolveRegisteredCorvaForUp(inv, std::move(registered));
  if (!profile.ok()) return profile.error();
  return ActivateCorva(inv, *profile);
}

}  // namespace

base::Result<ProfileBrief> PromptForCorva(const base::Context& ctx, int in_fd, const Writer& out,
                                          const std::vector<ProfileBrief>& profiles) {
  std::string menu = "Select a corva to activate:\n";
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    menu += fmt::format("  {}) {} ({})\n", i + 1, profiles[i].name, profiles[i].id);
  }
  menu += "  q) Quit\n";
  CV_RETURN_IF_ERROR(out.Write(SanitizeText(menu)));
  for (;;) {
    CV_RETURN_IF_ERROR(out.Write("Selection: "));
    base::Result<std::string> line = ReadLineWithContext(ctx, in_fd);
    if (!line.ok()) {
      if (!line.error().Is(base::ErrEOF)) return line.error();
      CV_RETURN_IF_ERROR(out.Write("\n"));
      return base::Canceled;
    }
    const std::string_view answer = base::TrimSpace(*line);
    if (answer == "q" || answer == "Q") return base::Canceled;
    if (const auto n = ParseChoice(answer, profiles.size())) return profiles[*n - 1];
    CV_RETURN_IF_ERROR(out.Write("Invalid selection. Enter a corva number or q.\n"));
  }
}

Command UpCommand() {
  Command c;
  c.use = "up [CORVA]";
  c.group = "connectivity";
  c.short_help = "Activate a corva";
  c.long_help =
      "Activate the current corva, select an available registered corva, or start the join flow "
      "when none are registered. Supply an exact corva ID or name to activate it directly.";
  c.args = MaximumNArgs(1);
  c.run = RunUp;
  c.complete = CompleteProfileName;
  return c;
}

}  // namespace cv::corva
