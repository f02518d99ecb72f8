#include "pkg/utils/network_spec.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "pkg/utils/net_addrs.h"
#include "pkg/utils/network_types.h"

namespace cv::utils {
namespace {

struct Options {
  std::optional<std::string> type;
  std::optional<std::string> name;
  bool scan_given = false;
  std::optional<bool> scan;
};

struct Switches {
  bool allow_type;
  bool allow_name;
  bool allow_scan;
};

base::Error NotAllowed(std::string_view key) {
  return base::Errorf("network option {} is not allowed", base::Quote(key));
}

base::Error ParseOption(std::string_view key, std::string_view value, const Switches& switches,
                        Options& options) {
  if (key == "name") {
    if (!switches.allow_name) return NotAllowed(key);
    if (options.name) return base::Error::New("duplicate name option");
    const std::string_view name = base::TrimSpace(value);
    if (name.empty()) return base::Error::New("name option must not be empty");
    options.name = std::string(name);
    return {};
  }
  if (key == "scan") {
    if (!switches.allow_scan) return NotAllowed(key);
    if (options.scan_given) return base::Error::New("duplicate scan option");
    const std::string_view scan = base::TrimSpace(value);
    if (scan == "enabled") {
      options.scan = true;
    } else if (scan == "disabled") {
      options.scan = false;
    } else if (scan != "default") {
      return base::Error::New("scan option must be default, enabled, or disabled");
    }
    options.scan_given = true;
    return {};
  }
  if (key == "type") {
    if (!switches.allow_type) return NotAllowed(key);
    if (options.type) return base::Error::New("duplicate type option");
    std::string type = NormalizeNetworkType(value);
    if (!IsValidNetworkType(type)) {
      return base::Errorf("unsupported type {}", base::Quote(type));
    }
    options.type = std::move(type);
    return {};
  }
  if (switches.allow_scan) {
    return base::Error::New(
        "expected option type=<type>, name=<name>, or scan=<default|enabled|disabled>");
  }
  return base::Error::New("expected option type=<type> or name=<name>");
}

// Fills if_name or net_addresses from the value items.
base::Error ParseValues(const std::vector<std::string>& values, bool require_ipv4, bool attachment,
                        NetworkSpec& spec) {
  if (values.empty()) return base::Error::New("network must not be empty");
  base::Result<NetAddrs> addrs = NewNetAddrs(values);
  if (values.size() == 1) {
    if (!addrs.ok()) {
      if (attachment && values[0].find('/') != std::string::npos) {
        return base::Error::New("network attachment requires a valid interface name");
      }
      spec.if_name = values[0];
      return {};
    }
    if (attachment) return base::Error::New("network attachment requires an interface name");
  } else {
    if (attachment) return base::Error::New("network attachment requires one interface name");
    if (!addrs.ok()) return base::Error::New("multiple network values must all be CIDR addresses");
  }
  if (require_ipv4 && !addrs->IsIPv4Only()) {
    return base::Error::New("network addresses must be IPv4");
  }
  spec.net_addresses = addrs->Strings();
  return {};
}

}  // namespace

base::Result<NetworkSpec> ParseNetworkSpec(std::string_view spec, bool allow_type, bool allow_name,
                                           bool allow_scan, bool require_ipv4, bool attachment) {
  std::string text(spec);
  std::replace(text.begin(), text.end(), ';', ',');

  const Switches switches{allow_type, allow_name, allow_scan};
  Options options;
  std::vector<std::string> values;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = std::min(text.find(',', begin), text.size());
    const std::string_view item =
        base::TrimSpace(std::string_view(text).substr(begin, end - begin));
    if (item.empty()) return base::Error::New("network must not be empty");
    if (const std::size_t eq = item.find('='); eq != std::string_view::npos) {
      CV_RETURN_IF_ERROR(
          ParseOption(base::TrimSpace(item.substr(0, eq)), item.substr(eq + 1), switches, options));
    } else {
      values.emplace_back(item);
    }
    if (end == text.size()) break;
    begin = end + 1;
  }

  NetworkSpec result;
  CV_RETURN_IF_ERROR(ParseValues(values, require_ipv4, attachment, result));
  result.type = options.type.value_or("");
  result.name = options.name.value_or("");
  result.scan = options.scan;
  return result;
}

}  // namespace cv::utils
