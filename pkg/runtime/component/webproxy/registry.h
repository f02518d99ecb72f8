// ProxyRegistry: the proxied services by key ("<node>-<private port>", lower case), each with its
// link under the ingress domain and its target. Read by request tasks, replaced whole by the
// component's loop; guarded by its own lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/netip.h"

namespace cv::component::webproxy {

// Where a proxied service is: "http" or "https" to an address and port.
struct ProxyTarget {
  std::string scheme;
  base::Addr address;
  std::uint16_t port = 0;

  friend bool operator==(const ProxyTarget&, const ProxyTarget&) = default;
};

struct ProxyEntry {
  std::string node;
  std::uint16_t private_port = 0;
  std::string address;  // the link URL
  ProxyTarget target;
};

class ReadOnlyProxyRegistry {
 public:
  virtual ~ReadOnlyProxyRegistry() = default;
  virtual std::optional<ProxyEntry> Lookup(const std::string& key) const = 0;
  // Sorted by key.
  virtual std::vector<ProxyEntry> GetAll() const = 0;
};

class ProxyRegistry final : public ReadOnlyProxyRegistry {
 public:
  std::optional<ProxyEntry> Lookup(const std::string& key) const override;
  std::vector<ProxyEntry> GetAll() const override;
  void SetAll(std::map<std::string, ProxyEntry> table);

 private:
  mutable base::SharedMutex mu_;
  std::map<std::string, ProxyEntry> table_ GUARDED_BY(mu_);
};

}  // namespace cv::component::webproxy
