#include "cmd/corva/cmd/version.h"

#include <string_view>

#include <fmt/format.h>

#include "base/time.h"
#include "pkg/system/system.h"

namespace cv::corva {
namespace {

std::string_view OrUnknown(std::string_view text) { return text.empty() ? "unknown" : text; }

std::string PrintableBuildDate(const build::Stamp& stamp) {
  if (stamp.date.empty()) return "unknown";
  return base::FormatRFC3339(build::InfoFromStamp(stamp).date.UTC());
}

}  // namespace

std::string VersionInfoText(const build::Stamp& stamp, bool all) {
  std::string text;
  text += fmt::format("Agent Version:    {}\n", OrUnknown(stamp.version));
  text += fmt::format("Build Revision:   {}\n", OrUnknown(stamp.commit));
  text += fmt::format("Build Time:       {}\n", PrintableBuildDate(stamp));
  text += fmt::format("CPU Architecture: {}\n", system::ArchName());
  text += fmt::format("Target OS:        {}\n", system::OSName());
  if (all) {
    text += fmt::format("Tag:              {}\n", OrUnknown(stamp.tag));
    text += fmt::format("Branch:           {}\n", OrUnknown(stamp.branch));
    text += fmt::format("Built By:         {}\n", OrUnknown(stamp.email));
  }
  return text;
}

Command VersionCommand() {
  Command command;
  command.use = "version";
  command.aliases = {"ver", "v"};
  command.short_help = "Show detailed agent build information";
  command.long_help = "Show detailed build metadata for the installed Corvanet agent\nbinary.";
  command.annotations = {{"skipAPIClient", "true"}};
  command.args = NoArgs();
  command.flags = {
      FlagSpec{"all", FlagKind::kSwitch, "", "Show internal build metadata", 'a', true}};
  command.run = [](Invocation& inv) {
    // The command cannot fail: a write error has nowhere to go.
    inv.out.Write(VersionInfoText(build::BuildStamp(), inv.FlagSet("all"))).IgnoreError();
    return base::Error();
  };
  return command;
}

}  // namespace cv::corva
