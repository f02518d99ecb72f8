#include "pkg/api/apiclient/answers.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <memory>
#include <span>
#include <string>

#include <boost/url/parse.hpp>

#include "base/json_fields.h"
#include "base/strings.h"
#include "pkg/api/envelopes.h"
#include "pkg/api/errors.h"
#include "pkg/filestore/path_error.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::apiclient {
namespace {

struct CodeValue {
  std::string_view code;
  const base::Error* value;
};

// The codes the server derives from shared error values ("invalid_argument" only with 400).
const std::array<CodeValue, 14>& CodeTable() {
  static const std::array<CodeValue, 14> table{{
      {"not_found", &filestore::ErrNotExist},
      {"no_subject", &api::ErrNoSubject},
      {"nat_disabled", &runshared::ErrNATDisabled},
      {"reset_failed", &api::ErrResetFailed},
      {"unauthorized", &api::ErrUnauthorized},
      {"not_supported", &api::ErrNotSupported},
      {"not_applicable", &api::ErrNotApplicable},
      {"profile_not_up", &api::ErrProfileNotUp},
      {"firewall_disabled", &runshared::ErrFirewallDisabled},
      {"profile_not_found", &api::ErrProfileNotFound},
      {"no_active_profile", &api::ErrNoActiveProfile},
      {"no_profile_in_use", &api::ErrNoProfileInUse},
      {"conntrack_disabled", &runshared::ErrConnectionTrackingDisabled},
      {"profile_name_conflict", &api::ErrProfileNameExists},
  }};
  return table;
}

const base::Error* ValueOfCode(std::string_view code, int status) {
  if (code == "invalid_argument") {
    return status == 400 ? &api::ErrInvalidQueryParameter : nullptr;
  }
  for (const CodeValue& row : CodeTable()) {
    if (row.code == code) return row.value;
  }
  return nullptr;
}

// An error that reads as the agent's message alone and still matches the value it carries.
class MessageOf final : public base::ErrorPayload {
 public:
  MessageOf(std::string message, base::Error value)
      : message_(std::move(message)), value_(std::move(value)) {}
  std::string Message() const override { return message_; }
  std::span<const base::Error> Causes() const override { return {&value_, 1}; }

 private:
  std::string message_;
  base::Error value_;
};

// "%w: %s", or the value itself when the message adds nothing.
base::Error WrapValue(const base::Error& value, std::string_view message) {
  const std::string_view trimmed = base::TrimSpace(message);
  if (trimmed.empty() || trimmed == value.Message()) return value;
  return base::Errorf("{}: {}", value, trimmed);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

namespace answers_detail {

// The success envelope as the decoder reads it: status is not looked at.
struct SuccessWithPageEnvelope {
  std::optional<runshared::Page> page;
  base::Json data;
};
template <class V>
void Fields(V& v, base::RecordOf<SuccessWithPageEnvelope> auto& r) {
  v.Optional("page", r.page);
  v.Field("data", r.data);
}
CV_DEFINE_JSON(SuccessWithPageEnvelope)

}  // namespace answers_detail

using answers_detail::SuccessWithPageEnvelope;

base::Error ExtractError(std::string_view endpoint_url, const base::Result<Answer>& outcome) {
  if (!outcome.ok()) {
    if (IsConnectionRefused(outcome.error())) {
      return base::Errorf("cannot connect; is 'corvad' running and reachable at {}?", endpoint_url);
    }
    return outcome.error();
  }
  const Answer& answer = *outcome;
  if (answer.status >= 200 && answer.status <= 299) return {};
  if (!answer.body.empty()) {
    base::Result<base::Json> json = base::Parse(answer.body);
    if (json.ok()) {
      base::Result<api::ErrorEnvelope> envelope = base::Decode<api::ErrorEnvelope>(*json);
      if (envelope.ok() && envelope->status == "error") {
        if (const base::Error* value = ValueOfCode(envelope->code, answer.status)) {
          // The server answers every error it has no code for as 400 "invalid_argument" with
          // that error's text, so the text is the agent's alone.
          const std::string_view message = base::TrimSpace(envelope->message);
          if (*value == api::ErrInvalidQueryParameter && !message.empty()) {
            return base::Error::From(std::make_shared<MessageOf>(std::string(message), *value));
          }
          return WrapValue(*value, envelope->message);
        }
        if (!envelope->message.empty()) return base::Error::New(envelope->message);
      }
    }
    const std::string_view trimmed = base::TrimSpace(answer.body);
    if (!trimmed.empty()) return base::Error::New(std::string(trimmed));
  }
  // The status text is the code and its reason phrase, as the status line has them.
  const std::string status_text =
      answer.status == 0 ? answer.reason : fmt::format("{} {}", answer.status, answer.reason);
  if (!base::TrimSpace(status_text).empty()) {
    return base::Error::New(std::string(base::TrimSpace(status_text)));
  }
  if (answer.status != 0) return base::Errorf("request failed with status code {}", answer.status);
  return base::Error::New("request failed");
}

base::Result<Envelope> ExtractEnvelope(std::string_view endpoint_url,
                                       const base::Result<Answer>& outcome) {
  if (base::Error err = ExtractError(endpoint_url, outcome)) return err;
  base::Result<base::Json> json = base::Parse(outcome->body);
  if (!json.ok()) return ClassifySuccessEnvelopeError(*outcome, json.error());
  base::Result<SuccessWithPageEnvelope> envelope = base::Decode<SuccessWithPageEnvelope>(*json);
  if (!envelope.ok()) return ClassifySuccessEnvelopeError(*outcome, envelope.error());
  return Envelope{std::move(envelope->data), envelope->page.value_or(runshared::Page{})};
}

base::Error ClassifySuccessEnvelopeError(const Answer& answer, const base::Error& decode_error) {
  const std::string_view body = base::TrimSpace(answer.body);
  const std::string target = ResponseTarget(answer);
  if (body.empty()) return base::Errorf("unexpected response for {}: empty body", target);
  auto found = answer.headers.find("content-type");
  const std::string content_type(found == answer.headers.end() ? std::string_view()
                                                               : base::TrimSpace(found->second));
  const std::string preview = base::Quote(ResponsePreview(body));
  if (LooksLikeHTML(body)) {
    if (!content_type.empty()) {
      return base::Errorf(
          "unexpected response for {}: expected JSON but received HTML ({}), starting with {}",
          target, base::Quote(content_type), preview);
    }
    return base::Errorf(
        "unexpected response for {}: expected JSON but received HTML, starting "
        "with {}",
        target, preview);
  }
  if (!content_type.empty() && !IsJSONContentType(content_type)) {
    return base::Errorf(
        "unexpected response for {}: expected JSON but received {}, starting with {}", target,
        base::Quote(content_type), preview);
  }
  return base::Errorf("invalid response for {}: {}", target, decode_error);
}

std::string ResponseTarget(const Answer& answer) {
  const std::string method(base::TrimSpace(answer.method));
  std::string path(base::TrimSpace(answer.url));
  if (path.empty()) return "API request";
  auto url = boost::urls::parse_uri_reference(path);
  if (url && !url->path().empty()) path = std::string(url->path());
  if (method.empty()) return path;
  return method + " " + path;
}

bool IsJSONContentType(std::string_view text) {
  std::string lowered = Lower(base::TrimSpace(text));
  const std::size_t semicolon = lowered.find(';');
  if (semicolon != std::string::npos) lowered.resize(semicolon);
  const std::string_view media = base::TrimSpace(lowered);
  return media == "application/json" || media.ends_with("+json");
}

bool LooksLikeHTML(std::string_view bytes) {
  if (bytes.empty()) return false;
  const std::string lowered = Lower(bytes.substr(0, 16));
  return lowered.starts_with("<!doctype html") || lowered.starts_with("<html") ||
         bytes.front() == '<';
}

std::string ResponsePreview(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, std::min<std::size_t>(bytes.size(), 120));
  std::string out;
  std::size_t i = 0;
  while (i < head.size()) {
    while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i]))) ++i;
    std::size_t start = i;
    while (i < head.size() && !std::isspace(static_cast<unsigned char>(head[i]))) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(head.substr(start, i - start));
    }
  }
  if (bytes.size() > 120) out += "...";
  return out;
}

}  // namespace cv::apiclient
