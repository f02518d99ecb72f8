// JSON forms of the netip types, kept apart so netip.cpp needs no nlohmann headers.
#include <nlohmann/json.hpp>

#include "base/netip.h"

namespace cv::base {
namespace {

// Go's UnmarshalText: the empty text is the invalid value, anything else must parse.
template <class T, class Parse>
void FromJsonText(const nlohmann::ordered_json& json, T& out, Parse parse) {
  if (json.is_null()) {
    out = T();
    return;
  }
  if (!json.is_string()) {
    throw nlohmann::ordered_json::type_error::create(
        302, std::string("type must be string, but is ") + json.type_name(), &json);
  }
  const std::string& text = json.get_ref<const std::string&>();
  if (text.empty()) {
    out = T();
    return;
  }
  auto parsed = parse(text);
  if (!parsed.ok()) {
    throw nlohmann::ordered_json::other_error::create(501, parsed.error().Message(), &json);
  }
  out = std::move(parsed).value();
}

template <class T>
void ToJsonText(nlohmann::ordered_json& json, const T& value) {
  json = value.IsValid() ? value.String() : std::string();
}

}  // namespace

void to_json(nlohmann::ordered_json& json, const Addr& addr) { ToJsonText(json, addr); }
void from_json(const nlohmann::ordered_json& json, Addr& addr) {
  FromJsonText(json, addr, ParseAddr);
}

void to_json(nlohmann::ordered_json& json, const Prefix& prefix) { ToJsonText(json, prefix); }
void from_json(const nlohmann::ordered_json& json, Prefix& prefix) {
  FromJsonText(json, prefix, ParsePrefix);
}

void to_json(nlohmann::ordered_json& json, const AddrPort& addr_port) {
  ToJsonText(json, addr_port);
}
void from_json(const nlohmann::ordered_json& json, AddrPort& addr_port) {
  FromJsonText(json, addr_port, ParseAddrPort);
}

}  // namespace cv::base
