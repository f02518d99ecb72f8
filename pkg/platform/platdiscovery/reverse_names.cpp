#include "pkg/platform/platdiscovery/reverse_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "pkg/dnsmsg/codec.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/dnsmsg/name.h"

namespace cv::platdiscovery {
namespace {

// A resolver's alias chain (RFC 2317 delegation) is followed this far at most.
constexpr int kMaxAliases = 8;

std::string WithoutFinalDot(std::string name) {
  if (name.ends_with('.')) name.pop_back();
  return name;
}

const std::string* TargetName(const dnsmsg::Record& record) {
  const auto* data = std::get_if<dnsmsg::NameRdata>(&record.data);
  return data == nullptr ? nullptr : &data->name;
}

// The PTR names the records give for name, through at most kMaxAliases CNAME records.
std::vector<std::string> NamesOf(const std::vector<dnsmsg::Record>& records, std::string name) {
  std::set<std::string> names;
  for (int alias = 0; alias <= kMaxAliases; ++alias) {
    const std::string* next = nullptr;
    for (const dnsmsg::Record& record : records) {
      if (record.klass != dnsmsg::kClassIN || !dnsmsg::EqualNames(record.name, name)) continue;
      const std::string* target = TargetName(record);
      if (target == nullptr) continue;
      if (record.type == dnsmsg::kDNSTypePTR) names.insert(WithoutFinalDot(*target));
      if (record.type == dnsmsg::kDNSTypeCNAME && next == nullptr) next = target;
    }
    if (next == nullptr) break;
    name = *next;
  }
  return {names.begin(), names.end()};
}

}  // namespace

std::string ReverseName(const base::Addr& address) {
  if (!address.Is4()) return {};
  const std::array<std::uint8_t, 4> b = address.As4();
  return fmt::format("{}.{}.{}.{}.in-addr.arpa.", b[3], b[2], b[1], b[0]);
}

base::Result<std::vector<std::uint8_t>> PackPTRQuery(std::uint16_t id,
                                                     const std::vector<std::string>& names,
                                                     bool recursion_desired) {
  dnsmsg::Message query;
  query.header.id = id;
  query.header.recursion_desired = recursion_desired;
  for (const std::string& name : names) {
    query.question.push_back(dnsmsg::Question{.name = name, .type = dnsmsg::kDNSTypePTR});
  }
  return dnsmsg::Pack(query);
}

base::Result<PTRAnswer> ParsePTRAnswer(std::span<const std::uint8_t> wire, std::uint16_t id,
                                       const std::string& name) {
  CV_ASSIGN_OR_RETURN(dnsmsg::Message answer, dnsmsg::Unpack(wire));
  if (!answer.header.response || answer.header.id != id ||
      answer.header.opcode != dnsmsg::kOpcodeQuery) {
    return base::Errorf("reverse lookup of {}: not the answer to the query", name);
  }
  if (answer.question.size() != 1 || !dnsmsg::EqualNames(answer.question[0].name, name) ||
      answer.question[0].type != dnsmsg::kDNSTypePTR) {
    return base::Errorf("reverse lookup of {}: the answer is for another question", name);
  }
  const std::uint16_t rcode = answer.header.rcode;
  PTRAnswer out;
  out.final = !answer.header.truncated &&
              (rcode == dnsmsg::kRcodeSuccess || rcode == dnsmsg::kRcodeNameError);
  if (rcode == dnsmsg::kRcodeSuccess) out.names = NamesOf(answer.answer, name);
  return out;
}

std::vector<HostnameObservation> ParseMDNSAnswer(std::span<const std::uint8_t> wire,
                                                 std::uint16_t id,
                                                 const std::map<std::string, base::Addr>& asked) {
  base::Result<dnsmsg::Message> message = dnsmsg::Unpack(wire);
  if (!message.ok() || !message->header.response || message->header.id != id) return {};
  std::vector<dnsmsg::Record> records = message->answer;
  records.insert(records.end(), message->additional.begin(), message->additional.end());
  std::map<std::string, std::set<std::string>> heard;
  for (const dnsmsg::Record& record : records) {
    const std::string* target = TargetName(record);
    // mDNS sets the top bit of the class to flush caches; the class is IN all the same.
    if (record.type != dnsmsg::kDNSTypePTR || target == nullptr ||
        (record.klass & 0x7fff) != dnsmsg::kClassIN) {
      continue;
    }
    const std::string owner = dnsmsg::CanonicalName(record.name);
    if (asked.contains(owner)) heard[owner].insert(WithoutFinalDot(*target));
  }
  std::vector<HostnameObservation> out;
  for (auto& [owner, names] : heard) {
    out.push_back(
        HostnameObservation{.address = asked.at(owner), .names = {names.begin(), names.end()}});
  }
  return out;
}

}  // namespace cv::platdiscovery
