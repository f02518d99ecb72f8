#include "pkg/runtime/component/l4gw/gateway_rest.h"

#include <fmt/format.h>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <utility>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/strings.h"

namespace cv::component::l4gw {
namespace {

template <class V>
void Fields(V& v, base::RecordOf<EntryConfig> auto& r) {
  v.Field("serviceName", r.service_name);
  v.Field("protocol", r.protocol);
  v.Field("localPrivateIp", r.local_private_ip);
  v.Field("privateIp", r.private_ip);
  v.Field("privatePort", r.private_port);
  v.Field("publicPort", r.public_port);
}

template <class V>
void Fields(V& v, base::RecordOf<EntryStatus> auto& r) {
  v.Field("id", r.id);
  v.Field("serviceName", r.service_name);
  v.Field("protocol", r.protocol);
  v.Field("localPrivateIp", r.local_private_ip);
  v.Field("privateIp", r.private_ip);
  v.Field("privatePort", r.private_port);
  v.Field("publicService", r.public_service);
  v.Field("publicHostname", r.public_hostname);
  v.Field("publicIp", r.public_ip);
  v.Field("publicPort", r.public_port);
}

template <class V>
void Fields(V& v, base::RecordOf<HealthDTO> auto& r) {
  v.Field("appUptime", r.app_uptime);
}

bool IsJsonType(std::string_view content_type) {
  const std::string type(base::TrimSpace(content_type.substr(0, content_type.find(';'))));
  return base::ToLower(type) == "application/json";
}

// The data of a 2xx reply's envelope (extractResponse).
base::Result<base::Json> ExtractResponse(const HttpReply& reply) {
  if (reply.status < 200 || reply.status > 299) {
    return base::Error::New(fmt::format("{} {}", reply.status, reply.reason));
  }
  base::Json envelope = base::Json::object();
  if (IsJsonType(reply.content_type)) {
    base::Result<base::Json> parsed = base::Parse(reply.body);
    if (!parsed.ok()) return parsed.error();
    envelope = std::move(*parsed);
    if (!envelope.is_object()) envelope = base::Json::object();
  }
  const auto text_of = [&](const char* key) -> std::string {
    auto it = envelope.find(key);
    return it != envelope.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text_of("status") == "success") {
    auto data = envelope.find("data");
    if (data == envelope.end() || data->is_null()) return base::Error::New("no response data");
    return *data;
  }
  const std::string message = text_of("message");
  return base::Error::New(message.empty() ? "unknown error" : message);
}

template <class T>
base::Result<T> DecodeData(base::Result<base::Json> data) {
  if (!data.ok()) return data.error();
  return base::Decode<T>(*data);
}

}  // namespace

CV_DEFINE_JSON(EntryConfig)
CV_DEFINE_JSON(EntryStatus)
CV_DEFINE_JSON(HealthDTO)

std::string EscapePathSegment(const std::string& id) {
  std::string escaped = boost::urls::encode(id, boost::urls::pchars);
  // "." and ".." would name the folder or its parent.
  if (escaped == "." || escaped == "..") {
    escaped.clear();
    for (std::size_t i = 0; i < id.size(); ++i) escaped += "%2E";
  }
  return escaped;
}

GatewayRest::GatewayRest(std::string api_url, std::string api_key, base::Duration limit)
    : log_(logging::NewLogger("L4GW")),
      api_url_(std::move(api_url)),
      api_key_(std::move(api_key)),
      client_(limit) {}

base::Result<HttpReply> GatewayRest::Send(std::string_view method, const std::string& path,
                                          std::string body) {
  HttpHeaders headers;
  if (!api_key_.empty()) headers.emplace_back("X-API-Key", api_key_);
  log_.Tracef("{} {}{}", method, api_url_, path);
  return client_.Do(method, api_url_ + path, headers, std::move(body));
}

base::Result<base::Json> GatewayRest::Call(std::string_view method, const std::string& path,
                                           std::string body) {
  base::Result<HttpReply> reply = Send(method, path, std::move(body));
  if (!reply.ok()) return reply.error();
  return ExtractResponse(*reply);
}

base::Error GatewayRest::CallWithoutData(const std::string& path) {
  base::Result<HttpReply> reply = Send("DELETE", path, {});
  if (!reply.ok()) return reply.error();
  // 404: the entry is gone already, which is what was asked.
  if ((reply->status >= 200 && reply->status <= 299) || reply->status == 404) return {};
  return base::Error::New(fmt::format("{} {}", reply->status, reply->reason));
}

GatewayStatus GatewayRest::GetStatus() {
  base::Result<HealthDTO> health = DecodeData<HealthDTO>(Call("GET", "/health"));
  if (!health.ok()) return GatewayStatus::kDown;
  const bool restarted = health->app_uptime < last_uptime_;
  last_uptime_ = health->app_uptime;
  return restarted ? GatewayStatus::kRestarted : GatewayStatus::kUp;
}

base::Result<std::vector<EntryStatus>> GatewayRest::GetAll() {
  return DecodeData<std::vector<EntryStatus>>(Call("GET", "/port-mappings"));
}

base::Result<EntryStatus> GatewayRest::Get(const std::string& id) {
  return DecodeData<EntryStatus>(Call("GET", "/port-mappings/" + EscapePathSegment(id)));
}

base::Result<EntryStatus> GatewayRest::Add(const EntryConfig& config) {
  base::Json body = config;
  return DecodeData<EntryStatus>(Call("POST", "/port-mappings", body.dump()));
}

base::Error GatewayRest::Remove(const std::string& id) {
  return CallWithoutData("/port-mappings/" + EscapePathSegment(id));
}

base::Error GatewayRest::RemoveAll() { return CallWithoutData("/port-mappings"); }

}  // namespace cv::component::l4gw
