#include "pkg/utils/net_addrs.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"

namespace cv::utils {
namespace {

// A prefix, or a bare address as its host prefix. A text with "/" is read as a prefix only: as
// an address its tail would pass for an IPv6 zone ("fe80::1%eth0/64") and silently become a
// host prefix.
base::Result<base::Prefix> ParsePrefixOrAddr(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    base::Result<base::Prefix> prefix = base::ParsePrefix(text);
    if (prefix.ok()) return prefix;
    return base::Errorf("invalid network address {}: {}", base::Quote(text), prefix.error());
  }
  base::Result<base::Addr> addr = base::ParseAddr(text);
  if (addr.ok()) return base::PrefixFrom(addr->WithZone(""), addr->BitLen());
  return base::Errorf("invalid network address {}: {}", base::Quote(text), addr.error());
}

bool NetAddrsLess(const base::Prefix& a, const base::Prefix& b) {
  // Addr's order puts IPv4 before IPv6 and then compares the address bytes.
  if (const int c = a.Addr().Compare(b.Addr()); c != 0) return c < 0;
  return a.Bits() < b.Bits();
}

}  // namespace

base::Result<NetAddrs> NewNetAddrs(const std::vector<std::string>& texts) {
  std::vector<base::Prefix> prefixes;
  prefixes.reserve(texts.size());
  for (const std::string& raw : texts) {
    const std::string_view text = base::TrimSpace(raw);
    if (text.empty()) return base::Error::New("network address must not be empty");
    CV_ASSIGN_OR_RETURN(const base::Prefix prefix, ParsePrefixOrAddr(text));
    prefixes.push_back(prefix.Masked());
  }
  if (prefixes.empty()) return base::Error::New("network addresses must not be empty");
  std::sort(prefixes.begin(), prefixes.end(), NetAddrsLess);
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  return NetAddrs(std::move(prefixes));
}

std::vector<std::string> NetAddrs::Strings() const {
  std::vector<std::string> texts;
  texts.reserve(prefixes_.size());
  for (const base::Prefix& prefix : prefixes_) texts.push_back(prefix.String());
  return texts;
}

bool NetAddrs::IsIPv4Only() const {
  return std::all_of(prefixes_.begin(), prefixes_.end(),
                     [](const base::Prefix& prefix) { return prefix.Addr().Is4(); });
}

std::string PrimaryNetAddress(const std::vector<std::string>& texts) {
  return texts.empty() ? std::string() : texts.front();
}

}  // namespace cv::utils
