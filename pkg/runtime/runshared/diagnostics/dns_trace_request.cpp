#include "pkg/runtime/runshared/diagnostics/dns_trace_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/strings.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/runtime/runshared/diagnostics/dns_display.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::runshared {
namespace {

constexpr std::size_t kMaxDNSLabel = 63;
constexpr std::size_t kMaxDNSNameText = 254;  // 255 bytes on the wire, with the final dot

// A fully qualified name: labels of 1 to 63 bytes without blanks or control bytes.
bool IsValidDNSName(std::string_view name) {
  if (name == ".") return true;
  if (name.size() > kMaxDNSNameText) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c <= ' ' || c == 0x7f) return false;
    if (c != '.') {
      if (++label > kMaxDNSLabel) return false;
      continue;
    }
    if (label == 0) return false;
    label = 0;
  }
  return true;
}

bool IsRefusedType(std::uint16_t type) {
  return type == dnsmsg::kDNSTypeOPT || type == dnsmsg::kDNSTypeTKEY ||
         type == dnsmsg::kDNSTypeTSIG || type == dnsmsg::kDNSTypeIXFR ||
         type == dnsmsg::kDNSTypeAXFR;
}

base::Error Invalid(std::string_view detail) {
  return base::Errorf("{}: {}", ErrInvalidDNSTraceRequest, detail);
}

}  // namespace

base::Result<DNSTraceQuestion> CheckDNSTraceQuestion(const DNSTraceRequest& request) {
  DNSTraceQuestion question;
  question.name = std::string(base::TrimSpace(request.name));
  if (question.name.empty()) return Invalid("query name is empty");
  if (!question.name.ends_with('.')) question.name += '.';
  if (!IsValidDNSName(question.name)) {
    return Invalid(fmt::format("invalid query name {}", base::Quote(request.name)));
  }
  const std::string_view type = base::TrimSpace(request.type);
  const std::optional<std::uint16_t> number = type.empty()
                                                  ? std::optional<std::uint16_t>(dnsmsg::kDNSTypeA)
                                                  : dnsmsg::DNSTypeFromName(type);
  if (!number) return Invalid(fmt::format("unknown query type {}", base::Quote(request.type)));
  question.type = *number;
  question.type_name = dnsmsg::DNSTypeName(*number);
  if (IsRefusedType(question.type)) {
    return Invalid(fmt::format("query type {} is not supported", question.type_name));
  }
  return question;
}

base::Result<DNSTraceSourceChoice> ChooseDNSTraceSource(
    const DNSTraceRequest& request, const std::string& local_node_id,
    const std::vector<DNSTraceSourceSnapshot>& trace_sources, const DNSSourceOfAddress& source_of) {
  const std::string_view source = base::TrimSpace(request.source);
  const std::string_view address = base::TrimSpace(request.source_address);
  if (!source.empty() && !address.empty()) {
    return Invalid("source and sourceAddress are mutually exclusive");
  }
  DNSTraceSourceChoice choice;
  if (!source.empty()) {
    if (!source.starts_with(kDNSSourceNetPrefix) || source.size() == kDNSSourceNetPrefix.size()) {
      return Invalid("source must be net:<id>");
    }
    const bool source_side =
        std::any_of(trace_sources.begin(), trace_sources.end(),
                    [&](const DNSTraceSourceSnapshot& s) { return s.source == source; });
    if (!source_side) {
      return Invalid(fmt::format("source {} is not locally source-side", base::Quote(source)));
    }
    choice.mode = kDNSTraceModeSimulatedSource;
    choice.requested_source = std::string(source);
    choice.source = std::string(source);
    return choice;
  }
  if (!address.empty()) {
    base::Result<base::Addr> parsed = base::ParseAddr(address);
    if (!parsed.ok()) {
      return Invalid(fmt::format("invalid source address {}", base::Quote(request.source_address)));
    }
    choice.mode = kDNSTraceModeSourceAddress;
    choice.source_address = parsed->Unmap().String();
    choice.source = source_of ? source_of(parsed->Unmap()) : "";
    if (choice.source.empty() || choice.source == kDNSSourceAny) {
      choice.source = kDNSSourceAny;
      choice.warnings.push_back("source address was not recognized; using the fallback resolver");
    }
    return choice;
  }
  choice.mode = kDNSTraceModeLocal;
  if (local_node_id.empty()) {
    choice.source = kDNSSourceAny;
    choice.warnings.push_back("local node identity is unavailable; using the fallback resolver");
  } else {
    choice.source = std::string(kDNSSourceNodePrefix) + local_node_id;
  }
  return choice;
}

}  // namespace cv::runshared
