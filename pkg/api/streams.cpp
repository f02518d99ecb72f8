#include "pkg/api/streams.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include "base/strings.h"
#include "base/time.h"
#include "logging/stream.h"
#include "pkg/api/envelopes.h"
#include "pkg/api/sse.h"
#include "pkg/profiles/profile_events.h"
#include "pkg/profiles/subject.h"
#include "pkg/runtime/node_events.h"

namespace cv::api {
namespace {

// Every value of name in the raw query, in order, percent-decoded ("+" is a blank).
std::vector<std::string> QueryValuesOf(std::string_view query, std::string_view name) {
  std::vector<std::string> values;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    std::string key_text(pair.substr(0, eq));
    std::string value_text(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    std::replace(key_text.begin(), key_text.end(), '+', ' ');
    std::replace(value_text.begin(), value_text.end(), '+', ' ');
    std::string key, value;
    if (!PercentDecode(key_text, key) || !PercentDecode(value_text, value)) continue;
    if (key == name) values.push_back(std::move(value));
  }
  return values;
}

base::Result<logging::Level> ParseLogStreamLevelText(std::string_view text) {
  const std::string_view word = base::TrimSpace(text);
  if (word.empty() || base::ToLower(word) == "default") {
    return base::Errorf("invalid log level {}", base::Quote(text));
  }
  base::Result<logging::Level> level = logging::ParseLevel(base::ToLower(word));
  if (!level.ok()) return base::Errorf("invalid log level {}", base::Quote(text));
  return *level;
}

base::Error ParseLogStreamLevelOverride(const std::string& value,
                                        LogStreamSubscribeOptions& options) {
  const std::size_t eq = value.find('=');
  if (eq == std::string::npos) {
    CV_ASSIGN_OR_RETURN(logging::Level level, ParseLogStreamLevelText(value));
    options.default_level = level;
    return {};
  }
  const std::string name(base::TrimSpace(std::string_view(value).substr(0, eq)));
  const std::string_view level_text = base::TrimSpace(std::string_view(value).substr(eq + 1));
  if (name.empty()) {
    return base::Errorf("invalid level override {}: logger name is required", base::Quote(value));
  }
  if (level_text.empty()) {
    return base::Errorf("invalid level override {}: log level is required", base::Quote(value));
  }
  if (base::ToLower(level_text) == "default") {
    return base::Errorf(
        "invalid level override {}: default is not supported for stream-only levels",
        base::Quote(value));
  }
  CV_ASSIGN_OR_RETURN(logging::Level level, ParseLogStreamLevelText(level_text));
  options.levels[name] = level;
  return {};
}

struct LogEventPayload {
  std::string time;
  std::string level;
  std::string logger;
  std::string instance;
  std::string message;
};
template <class V>
void Fields(V& v, base::RecordOf<LogEventPayload> auto& r) {
  v.Field("time", r.time);
  v.Field("level", r.level);
  v.Field("logger", r.logger);
  v.OmitEmpty("instance", r.instance);
  v.Field("message", r.message);
}
CV_DEFINE_TO_JSON(LogEventPayload)

struct LogDroppedPayload {
  std::uint64_t count = 0;
};
template <class V>
void Fields(V& v, base::RecordOf<LogDroppedPayload> auto& r) {
  v.Field("count", r.count);
}
CV_DEFINE_TO_JSON(LogDroppedPayload)

void FormatLogRecord(const logging::Record& record, std::string& out) {
  if (record.IsDropped()) {
    out += SSEEvent("log.dropped", LogDroppedPayload{record.dropped});
    return;
  }
  out += SSEEvent("log",
                  LogEventPayload{base::FormatRFC3339Nano(record.time.UTC()), record.level.String(),
                                  record.logger, record.instance, record.message});
}

}  // namespace

namespace {

// An event without subject goes to everyone; a caller without subject gets every event.
bool ForCaller(const events::Event& event, const std::string& subject) {
  return !event.type.empty() &&
         (event.subject.empty() || subject.empty() || event.subject == subject);
}

}  // namespace

void ForwardEvents(const events::Event& event, const std::string& subject, std::string& out) {
  if (!ForCaller(event, subject)) return;
  if (event.type == profiles::kEventAgentInfoUpdated) {
    if (const auto* info = dynamic_cast<const profiles::AgentInfoPayload*>(event.payload.get())) {
      out += SSEEvent(event.type, info->info);
    }
    return;
  }
  if (event.type.starts_with("profile.")) {
    if (const auto* profile = dynamic_cast<const profiles::ProfilePayload*>(event.payload.get())) {
      out += SSEEvent(event.type, profile->profile.Brief());
    }
  }
}

void ForwardNodeEvents(const events::Event& event, const std::string& subject, std::string& out) {
  if (!ForCaller(event, subject)) return;
  if (event.type != runtime::kEventNodesAdded && event.type != runtime::kEventNodesUpdated &&
      event.type != runtime::kEventNodesRemoved) {
    return;
  }
  if (const auto* nodes = dynamic_cast<const runtime::NodesPayload*>(event.payload.get())) {
    out += SSEEvent(event.type, nodes->ToJson());
  }
}

base::Result<LogStreamSubscribeOptions> ParseLogStreamSubscribeOptions(
    const std::vector<std::string>& values) {
  LogStreamSubscribeOptions options;
  for (const std::string& value : values) {
    CV_RETURN_IF_ERROR(ParseLogStreamLevelOverride(value, options));
  }
  return options;
}

bool IsAdministrator(const std::string& subject) {
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(subject.data(), subject.data() + subject.size(), uid);
  if (subject.empty() || ec != std::errc() || end != subject.data() + subject.size()) return false;
  if (uid == 0) return true;
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* pw_found = nullptr;
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &pw_found) != 0 || !pw_found) {
    return false;  // no account: no group either
  }
  std::vector<char> group_buffer(16384);
  group gr{};
  group* gr_found = nullptr;
  if (::getgrnam_r("adm", &gr, group_buffer.data(), group_buffer.size(), &gr_found) != 0 ||
      !gr_found) {
    return false;
  }
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
  }
  groups.resize(static_cast<std::size_t>(count));
  return std::find(groups.begin(), groups.end(), gr.gr_gid) != groups.end();
}

Handler HandleEventsGet(profiles::ProfilesStatusAPI& status, profiles::ProfilesRecordsAPI& records,
                        events::Bus& bus) {
  return [&status, &records, &bus](Request& req, Response& res) {
    std::string subject = profiles::SubjectFromContext(req.ctx);
    base::Result<runshared::RuntimeInfo> info = status.GetAgentInfo(req.ctx);
    if (!info.ok()) {
      WriteAPIError(res, info.error());
      return;
    }
    base::Result<std::vector<profshared::ProfileBrief>> list = records.ListProfiles(req.ctx);
    if (!list.ok()) {
      WriteAPIError(res, list.error());
      return;
    }
    PrepareSSEStream(res);
    std::string first;
    for (const profshared::ProfileBrief& brief : *list) {
      first += SSEEvent("profile.created", brief);
    }
    first += SSEEvent(profiles::kEventAgentInfoUpdated, *info);
    auto [queue, unsubscribe] = bus.Subscribe(req.ctx, kStreamQueueSize);
    first += SSEComment("connected");
    res.stream = std::make_shared<QueueStream<events::Event>>(
        queue, std::move(first),
        [subject = std::move(subject)](const events::Event& event, std::string& out) {
          ForwardEvents(event, subject, out);
        },
        std::move(unsubscribe));
  };
}

Handler HandleProfileEventsGet(profiles::ProfilesNodesAPI& nodes) {
  return [&nodes](Request& req, Response& res) {
    std::string subject = profiles::SubjectFromContext(req.ctx);
    base::Result<runtime::NodeEventSubscription> subscription =
        nodes.SubscribeProfileEvents(req.ctx, std::string(req.Var("id")));
    if (!subscription.ok()) {
      WriteAPIError(res, subscription.error());
      return;
    }
    PrepareSSEStream(res);
    // The stream ends when the subscription's queue closes; its end cancels the subscription.
    res.stream = std::make_shared<QueueStream<events::Event>>(
        subscription->events, SSEComment("connected"),
        [subject = std::move(subject)](const events::Event& event, std::string& out) {
          ForwardNodeEvents(event, subject, out);
        },
        std::move(subscription->cancel));
  };
}

Handler HandleLogsGet(bool multi_user) {
  return [multi_user](Request& req, Response& res) {
    base::Result<LogStreamSubscribeOptions> options =
        ParseLogStreamSubscribeOptions(QueryValuesOf(req.query, "level"));
    if (!options.ok()) {
      WriteError(res, 400, "invalid_argument", options.error().Message());
      return;
    }
    std::optional<std::string> only_subject;
    if (multi_user) {
      std::string subject = profiles::SubjectFromContext(req.ctx);
      if (!IsAdministrator(subject)) only_subject = std::move(subject);
    }
    NewSSEStream(res);
    auto [queue, cancel] = logging::SubscribeWithOptions(
        req.ctx, kStreamQueueSize, options->default_level, options->levels, only_subject);
    res.stream = std::make_shared<QueueStream<logging::Record>>(queue, SSEComment("connected"),
                                                                FormatLogRecord, std::move(cancel));
  };
}

}  // namespace cv::api
