#include "pkg/platform/platdns/windows_inputs.h"

#include <utility>

#include "base/strings.h"

namespace cv::platdns {
namespace {

constexpr char kHostResolverConfiguration[] = "/etc/resolv.conf";

bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!IsLetterOrDigit(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

WindowsOptions WithDefaults(WindowsOptions options) {
  if (!options.runner) options.runner = NewLoggedCommandRunner(NewSystemCommandRunner());
  if (!options.interfaces_key) {
    options.interfaces_key = InotifyChangeNotifier({kHostResolverConfiguration});
  }
  return options;
}

base::Error ValidateDNSSuffix(std::string_view suffix) {
  bool valid = !suffix.empty() && suffix.size() <= 253;
  for (std::string_view rest = suffix; valid;) {
    const std::size_t dot = rest.find('.');
    valid = IsLabel(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (!valid) return base::Errorf("invalid DNS suffix {}", base::Quote(suffix));
  return {};
}

base::Result<std::string> ServerAddressText(const Entry& entry) {
  if (entry.entry.Port() != 53) {
    return base::Error::New("Windows DNS management only supports port 53");
  }
  const base::Addr& address = entry.entry.Addr();
  if (!address.IsValid() || !address.Zone().empty()) {
    return base::Errorf("invalid DNS server address {}: a plain address without zone is required",
                        address);
  }
  return address.String();
}

std::string PowerShellLiteral(std::string_view text) {
  // U+2018..U+201B in UTF-8: E2 80 98..9B.
  std::string literal = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      literal += "''";
      continue;
    }
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      const std::string_view quote = text.substr(i, 3);
      literal += quote;
      literal += quote;
      i += 2;
      continue;
    }
    literal += c;
  }
  literal += '\'';
  return literal;
}

}  // namespace cv::platdns
