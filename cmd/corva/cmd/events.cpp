#include "cmd/corva/cmd/events.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/output.h"
#include "cmd/corva/cmd/profiles.h"
#include "cmd/corva/cmd/sanitize.h"

namespace cv::corva {
namespace {

base::Error ReadEventsStream(const Invocation& inv, const std::string& path) {
  auto stream = API(inv).OpenEventsStream(inv.ctx, path);
  if (!stream.ok()) return stream.error();
  LineReader lines = StreamLines(*stream);
  return ConsumeEvents(inv.ctx, lines, EventRules{},
                       [&](const std::string& name, const std::vector<std::string>& data) {
                         return inv.out.Write(SanitizeText(FormatEvent(name, data)));
                       });
}

base::Error RunEvents(Invocation& inv) {
  if (inv.FlagSet("catalog")) return ReadEventsStream(inv, "/events");
  auto profile = GetCurrentProfile(inv);
  if (!profile.ok()) return profile.error();
  return ReadEventsStream(inv, ProfileEventsPath(profile->id));
}

}  // namespace

LineReader StreamLines(apiclient::EventsStream& stream) {
  return LineReader([&stream](std::span<char> buffer) { return stream.Read(buffer); });
}

std::string FormatEvent(const std::string& name, const std::vector<std::string>& data) {
  std::string text;
  for (std::size_t i = 0; i < data.size(); ++i) text += (i > 0 ? "\n" : "") + data[i];
  const std::string shown = name.empty() ? "message" : name;
  if (base::TrimSpace(text).empty()) return "[" + shown + "]\n";
  const base::Result<base::Json> parsed = base::Parse(text);
  if (!parsed.ok()) return "[" + shown + "] " + text + "\n";
  const nlohmann::json value(*parsed);
  const std::string indented = value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  return "[" + shown + "]\n" + EscapeHTMLCharacters(indented) + "\n";
}

std::string ProfileEventsPath(const std::string& profile_id) {
  return "/profiles/" + boost::urls::encode(profile_id, boost::urls::pchars) + "/events";
}

Command EventsCommand() {
  Command c;
  c.use = "events";
  c.group = "diagnostics";
  c.short_help = "Stream events";
  c.long_help =
      "Stream runtime and node events for the current corva. Use --catalog to stream corva "
      "catalog lifecycle events.";
  c.args = NoArgs();
  c.flags = {FlagSpec{"catalog", FlagKind::kSwitch, "", "Stream corva catalog lifecycle events"}};
  c.run = RunEvents;
  return c;
}

}  // namespace cv::corva
