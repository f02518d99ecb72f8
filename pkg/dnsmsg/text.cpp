#include "pkg/dnsmsg/text.h"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/dnsmsg/rdata_kind.h"

namespace cv::dnsmsg {
namespace {

// A character string in double quotes: '"' and '\' escaped, bytes outside 0x20-0x7e as \DDD.
std::string QuotedText(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      out += fmt::format("\\{:03d}", c);
    }
  }
  out.push_back('"');
  return out;
}

std::string HexChunks(const std::vector<std::uint8_t>& data) {
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0 && i % 16 == 0) out.push_back(' ');
    out += fmt::format("{:02x}", data[i]);
  }
  return out;
}

std::string GenericText(const std::vector<std::uint8_t>& data) {
  std::string out = fmt::format("\\# {}", data.size());
  if (!data.empty()) out += " " + HexChunks(data);
  return out;
}

constexpr const char* kSvcParamNames[] = {"mandatory", "alpn", "no-default-alpn", "port",
                                          "ipv4hint",  "ech",  "ipv6hint"};

std::string SvcKeyName(std::uint16_t key) {
  if (key < std::size(kSvcParamNames)) return kSvcParamNames[key];
  return fmt::format("key{}", key);
}

std::uint16_t Get16(const std::vector<std::uint8_t>& v, std::size_t at) {
  return static_cast<std::uint16_t>((v[at] << 8) | v[at + 1]);
}

// The value text of a parameter in its typed form, or none when its bytes do not fit the form.
std::optional<std::string> TypedSvcValue(const SvcParam& p) {
  const std::vector<std::uint8_t>& v = p.value;
  std::vector<std::string> items;
  switch (p.key) {
    case 0:  // mandatory
      if (v.empty() || v.size() % 2 != 0) return std::nullopt;
      for (std::size_t i = 0; i < v.size(); i += 2) items.push_back(SvcKeyName(Get16(v, i)));
      break;
    case 1:  // alpn
      for (std::size_t i = 0; i < v.size();) {
        const std::size_t n = v[i];
        if (n == 0 || v.size() - i - 1 < n) return std::nullopt;
        std::string id(v.begin() + static_cast<std::ptrdiff_t>(i + 1),
                       v.begin() + static_cast<std::ptrdiff_t>(i + 1 + n));
        for (const char c : id) {
          if (c == ',' || c == '\\' || c == '"' || static_cast<unsigned char>(c) < 0x21 ||
              static_cast<unsigned char>(c) > 0x7e) {
            return std::nullopt;
          }
        }
        items.push_back(std::move(id));
        i += 1 + n;
      }
      if (items.empty()) return std::nullopt;
      break;
    case 2:  // no-default-alpn
      if (!v.empty()) return std::nullopt;
      return std::string();
    case 3:  // port
      if (v.size() != 2) return std::nullopt;
      items.push_back(std::to_string(Get16(v, 0)));
      break;
    case 4:  // ipv4hint
    case 6:  // ipv6hint
    {
      const std::size_t n = p.key == 4 ? 4 : 16;
      if (v.empty() || v.size() % n != 0) return std::nullopt;
      for (std::size_t i = 0; i < v.size(); i += n) {
        items.push_back(
            base::AddrFromSlice(std::span<const std::uint8_t>(v.data() + i, n))->String());
      }
      break;
    }
    case 5:  // ech
      items.push_back(base::Base64Encode(v));
      break;
    default:
      return std::nullopt;
  }
  return fmt::format("\"{}\"", fmt::join(items, ","));
}

std::string SvcParamText(const SvcParam& p) {
  std::optional<std::string> value = TypedSvcValue(p);
  if (!value) {
    return fmt::format("key{}={}", p.key, QuotedText(std::string(p.value.begin(), p.value.end())));
  }
  if (value->empty()) return SvcKeyName(p.key);
  return SvcKeyName(p.key) + "=" + *value;
}

}  // namespace

std::string RdataText(const Record& r) {
  return std::visit(
      [&](const auto& d) -> std::string {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, RawRdata>) {
          return GenericText(d.data);
        } else if constexpr (std::is_same_v<T, AddressRdata>) {
          return d.addr.String();
        } else if constexpr (std::is_same_v<T, NameRdata>) {
          return d.name;
        } else if constexpr (std::is_same_v<T, MXRdata>) {
          return fmt::format("{} {}", d.preference, d.exchange);
        } else if constexpr (std::is_same_v<T, TXTRdata>) {
          std::vector<std::string> quoted;
          for (const std::string& s : d.strings) quoted.push_back(QuotedText(s));
          return fmt::format("{}", fmt::join(quoted, " "));
        } else if constexpr (std::is_same_v<T, SOARdata>) {
          return fmt::format("{} {} {} {} {} {} {}", d.mname, d.rname, d.serial, d.refresh, d.retry,
                             d.expire, d.minimum);
        } else if constexpr (std::is_same_v<T, SRVRdata>) {
          return fmt::format("{} {} {} {}", d.priority, d.weight, d.port, d.target);
        } else {
          std::string out = fmt::format("{} {}", d.priority, d.target);
          for (const SvcParam& p : d.params) out += " " + SvcParamText(p);
          return out;
        }
      },
      r.data);
}

std::string ClassName(std::uint16_t klass) {
  switch (klass) {
    case 1:
      return "IN";
    case 3:
      return "CH";
    case 4:
      return "HS";
    case 254:
      return "NONE";
    case 255:
      return "ANY";
    default:
      return fmt::format("CLASS{}", klass);
  }
}

std::string RecordText(const Record& r) {
  return fmt::format("{} {} {} {} {}", r.name, r.ttl, ClassName(r.klass), DNSTypeName(r.type),
                     RdataText(r));
}

}  // namespace cv::dnsmsg
