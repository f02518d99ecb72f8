#include "pkg/runtime/component/webproxy/registry.h"

#include <utility>

#include "base/mutex.h"

namespace cv::component::webproxy {

std::optional<ProxyEntry> ProxyRegistry::Lookup(const std::string& key) const {
  base::ReaderLock lock(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

std::vector<ProxyEntry> ProxyRegistry::GetAll() const {
  base::ReaderLock lock(mu_);
  std::vector<ProxyEntry> entries;
  for (const auto& [key, entry] : table_) entries.push_back(entry);
  return entries;
}

void ProxyRegistry::SetAll(std::map<std::string, ProxyEntry> table) {
  base::MutexLock lock(mu_);
  table_ = std::move(table);
}

}  // namespace cv::component::webproxy
