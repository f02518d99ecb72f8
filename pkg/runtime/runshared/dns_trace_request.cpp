#include "pkg/runtime/runshared/dns_trace_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/strings.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/runtime/runshared/dns_display.h"
#include "pkg/runtime/runshared/errors.h"

namespace cv::runshared {
namespace {

constexpr std::size_t kMaxDnsLabel = 63;
constexpr std::size_t kMaxDnsNameText = 254;  // 255 bytes on the wire, with the final dot

// A fully qualified name: labels of 1 to 63 bytes without blanks or control bytes.
bool IsValidDnsName(std::string_view name) {
  if (name == ".") return true;
  if (name.size() > kMaxDnsNameText) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c <= ' ' || c == 0x7f) return false;
    if (c != '.') {
      if (++label > kMaxDnsLabel) return false;
      continue;
    }
    if (label == 0) return false;
    label = 0;
  }
  return true;
}

bool IsRefusedType(std::uint16_t type) {
  return type == dnsmsg::kDnsTypeOPT || type == dnsmsg::kDnsTypeTKEY ||
         type == dnsmsg::kDnsTypeTSIG || type == dnsmsg::kDnsTypeIXFR ||
         type == dnsmsg::kDnsTypeAXFR;
}

base::Error Invalid(std::string_view detail) {
  return base::Errorf("{}: {}", ErrInvalidDnsTraceRequest, detail);
}

}  // namespace

base::Result<DnsTraceQuestion> CheckDnsTraceQuestion(const DnsTraceRequest& request) {
  DnsTraceQuestion question;
  question.name = std::string(base::TrimSpace(request.name));
  if (question.name.empty()) return Invalid("query name is empty");
  if (!question.name.ends_with('.')) question.name += '.';
  if (!IsValidDnsName(question.name)) {
    return Invalid(fmt::format("invalid query name {}", base::Quote(request.name)));
  }
  const std::string_view type = base::TrimSpace(request.type);
  const std::optional<std::uint16_t> number = type.empty()
                                                  ? std::optional<std::uint16_t>(dnsmsg::kDnsTypeA)
                                                  : dnsmsg::DnsTypeFromName(type);
  if (!number) return Invalid(fmt::format("unknown query type {}", base::Quote(request.type)));
  question.type = *number;
  question.type_name = dnsmsg::DnsTypeName(*number);
  if (IsRefusedType(question.type)) {
    return Invalid(fmt::format("query type {} is not supported", question.type_name));
  }
  return question;
}

base::Result<DnsTraceSourceChoice> ChooseDnsTraceSource(
    const DnsTraceRequest& request, const std::string& local_node_id,
    const std::vector<DnsTraceSourceSnapshot>& trace_sources, const DnsSourceOfAddress& source_of) {
  const std::string_view source = base::TrimSpace(request.source);
  const std::string_view address = base::TrimSpace(request.source_address);
  if (!source.empty() && !address.empty()) {
    return Invalid("source and sourceAddress are mutually exclusive");
  }
  DnsTraceSourceChoice choice;
  if (!source.empty()) {
    if (!source.starts_with(kDnsSourceNetPrefix) || source.size() == kDnsSourceNetPrefix.size()) {
      return Invalid("source must be net:<id>");
    }
    const bool source_side =
        std::any_of(trace_sources.begin(), trace_sources.end(),
                    [&](const DnsTraceSourceSnapshot& s) { return s.source == source; });
    if (!source_side) {
      return Invalid(fmt::format("source {} is not locally source-side", base::Quote(source)));
    }
    choice.mode = kDnsTraceModeSimulatedSource;
    choice.requested_source = std::string(source);
    choice.source = std::string(source);
    return choice;
  }
  if (!address.empty()) {
    base::Result<base::Addr> parsed = base::ParseAddr(address);
    if (!parsed.ok()) {
      return Invalid(fmt::format("invalid source address {}", base::Quote(request.source_address)));
    }
    choice.mode = kDnsTraceModeSourceAddress;
    choice.source_address = parsed->Unmap().String();
    choice.source = source_of ? source_of(parsed->Unmap()) : "";
    if (choice.source.empty() || choice.source == kDnsSourceAny) {
      choice.source = kDnsSourceAny;
      choice.warnings.push_back("source address was not recognized; using the fallback resolver");
    }
    return choice;
  }
  choice.mode = kDnsTraceModeLocal;
  if (local_node_id.empty()) {
    choice.source = kDnsSourceAny;
    choice.warnings.push_back("local node identity is unavailable; using the fallback resolver");
  } else {
    choice.source = std::string(kDnsSourceNodePrefix) + local_node_id;
  }
  return choice;
}

}  // namespace cv::runshared
