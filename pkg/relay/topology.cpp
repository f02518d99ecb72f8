#include "pkg/relay/topology.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/time.h"

namespace cv::relay {
namespace {

template <class T>
bool ListsEqual(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].Equal(b[i])) return false;
  }
  return true;
}

template <class T>
bool ListIDsEqual(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id) return false;
  }
  return true;
}

template <class T>
std::string ListLogString(const std::vector<T>& list) {
  if (list.empty()) return "<none>";
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += list[i].LogString();
  }
  return out + "]";
}

template <class T>
int IndexByID(const std::vector<T>& list, std::string_view id) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::string Server::LogString() const { return StringOrEmpty(hostname); }

bool Zone::Equal(const Zone& other) const {
  return id == other.id && region_id == other.region_id && name == other.name &&
         relay::Equal(servers, other.servers);
}
std::string Zone::LogString() const { return StringOrEmpty(id); }
std::pair<Server, bool> Zone::FindServer(std::string_view hostname) const {
  return relay::FindServer(servers, hostname);
}
int Zone::GetServerIndex(std::string_view hostname) const {
  return relay::GetServerIndex(servers, hostname);
}

bool Region::Equal(const Region& other) const {
  return id == other.id && provider_id == other.provider_id && name == other.name &&
         relay::Equal(zones, other.zones);
}
std::string Region::LogString() const { return StringOrEmpty(id); }
std::pair<Server, bool> Region::FindServer(std::string_view hostname) const {
  return relay::FindServer(zones, hostname);
}
std::pair<Zone, bool> Region::FindZone(std::string_view zone_id) const {
  return relay::FindZone(zones, zone_id);
}
int Region::GetZoneIndex(std::string_view zone_id) const {
  return relay::GetZoneIndex(zones, zone_id);
}
relay::Servers Region::Servers() const { return AllServers(zones); }
Server Region::FindPrimaryServer(const std::set<std::string, std::less<>>& excluded,
                                 const Server& avoid) const {
  for (const Zone& zone : zones) {
    for (const Server& server : zone.servers) {
      if (server.hostname != avoid.hostname && !excluded.contains(server.hostname)) return server;
    }
  }
  return {};
}

bool Topology::Equal(const Topology& other) const { return relay::Equal(regions, other.regions); }
std::pair<Server, bool> Topology::FindServer(std::string_view hostname) const {
  return relay::FindServer(regions, hostname);
}
std::pair<Zone, bool> Topology::FindZone(std::string_view zone_id) const {
  return relay::FindZone(regions, zone_id);
}
std::pair<Region, bool> Topology::FindRegion(std::string_view region_id) const {
  return relay::FindRegion(regions, region_id);
}
int Topology::GetRegionIndex(std::string_view region_id) const {
  return relay::GetRegionIndex(regions, region_id);
}
relay::Servers Topology::Servers() const { return AllServers(regions); }

bool Equal(const Servers& a, const Servers& b) { return ListsEqual(a, b); }
bool Equal(const Zones& a, const Zones& b) { return ListsEqual(a, b); }
bool Equal(const Regions& a, const Regions& b) { return ListsEqual(a, b); }
bool EqualIDs(const Zones& a, const Zones& b) { return ListIDsEqual(a, b); }
bool EqualIDs(const Regions& a, const Regions& b) { return ListIDsEqual(a, b); }
std::string LogString(const Servers& servers) { return ListLogString(servers); }
std::string LogString(const Zones& zones) { return ListLogString(zones); }
std::string LogString(const Regions& regions) { return ListLogString(regions); }

std::pair<Server, bool> FindServer(const Servers& servers, std::string_view hostname) {
  const int index = GetServerIndex(servers, hostname);
  if (index < 0) return {Server{}, false};
  return {servers[static_cast<std::size_t>(index)], true};
}
std::pair<Server, bool> FindServer(const Zones& zones, std::string_view hostname) {
  for (const Zone& zone : zones) {
    if (auto found = FindServer(zone.servers, hostname); found.second) return found;
  }
  return {Server{}, false};
}
std::pair<Server, bool> FindServer(const Regions& regions, std::string_view hostname) {
  for (const Region& region : regions) {
    if (auto found = FindServer(region.zones, hostname); found.second) return found;
  }
  return {Server{}, false};
}
int GetServerIndex(const Servers& servers, std::string_view hostname) {
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (servers[i].hostname == hostname) return static_cast<int>(i);
  }
  return -1;
}
std::pair<Zone, bool> FindZone(const Zones& zones, std::string_view zone_id) {
  const int index = GetZoneIndex(zones, zone_id);
  if (index < 0) return {Zone{}, false};
  return {zones[static_cast<std::size_t>(index)], true};
}
std::pair<Zone, bool> FindZone(const Regions& regions, std::string_view zone_id) {
  for (const Region& region : regions) {
    if (auto found = FindZone(region.zones, zone_id); found.second) return found;
  }
  return {Zone{}, false};
}
int GetZoneIndex(const Zones& zones, std::string_view zone_id) { return IndexByID(zones, zone_id); }
std::pair<Region, bool> FindRegion(const Regions& regions, std::string_view region_id) {
  const int index = GetRegionIndex(regions, region_id);
  if (index < 0) return {Region{}, false};
  return {regions[static_cast<std::size_t>(index)], true};
}
int GetRegionIndex(const Regions& regions, std::string_view region_id) {
  return IndexByID(regions, region_id);
}
Servers AllServers(const Zones& zones) {
  Servers out;
  for (const Zone& zone : zones) out.insert(out.end(), zone.servers.begin(), zone.servers.end());
  return out;
}
Servers AllServers(const Regions& regions) {
  Servers out;
  for (const Region& region : regions) {
    Servers servers = AllServers(region.zones);
    out.insert(out.end(), servers.begin(), servers.end());
  }
  return out;
}
std::vector<std::string> Hostnames(const Servers& servers) {
  std::vector<std::string> out;
  for (const Server& server : servers) {
    if (!server.hostname.empty()) out.push_back(server.hostname);
  }
  return out;
}

std::string Measurement::LogString() const {
  if (is_reachable && error.empty()) {
    return fmt::format("reachable, latency {}", LatencyToLogString(latency));
  }
  if (!is_reachable && error.empty()) return "unreachable";
  return "unreachable: " + error;
}

std::string RegionMeasurement::LogString() const {
  return fmt::format("{}: {}", region_id, Measurement::LogString());
}

Timings Timings::WithDefaults() const {
  using std::chrono::seconds;
  Timings out = *this;
  if (out.probe_interval <= seconds(0)) out.probe_interval = seconds(300);
  if (out.probe_timeout <= seconds(0)) out.probe_timeout = seconds(20);
  if (out.probe_request_timeout <= seconds(0)) out.probe_request_timeout = seconds(5);
  return out;
}

Thresholds Thresholds::WithDefaults() const {
  Thresholds out = *this;
  if (out.relative_latency_threshold <= 0) out.relative_latency_threshold = 0.1;
  if (out.absolute_latency_threshold <= std::chrono::nanoseconds(0)) {
    out.absolute_latency_threshold = std::chrono::milliseconds(5);
  }
  if (out.smoothing_time_constant <= 0) out.smoothing_time_constant = 300;
  return out;
}

std::string StringOrEmpty(std::string_view text) {
  if (text.empty()) return "<empty>";
  return base::Quote(text);
}

std::string LatencyToLogString(double seconds) {
  const auto ns = static_cast<std::int64_t>(seconds * 1e9);
  constexpr std::int64_t kUnit = 100'000;  // 100 µs
  std::int64_t rounded = ns / kUnit * kUnit;
  const std::int64_t rest = ns % kUnit;
  if (rest >= kUnit / 2) rounded += kUnit;
  if (rest <= -kUnit / 2) rounded -= kUnit;
  return base::FormatDuration(std::chrono::nanoseconds(rounded));
}

std::chrono::nanoseconds RandomIntervalAround(std::chrono::nanoseconds d) {
  static base::Mutex mu;
  static std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> draw(0, d.count() - 1);
  std::int64_t offset = 0;
  {
    base::MutexLock lock(mu);
    offset = draw(generator);
  }
  return std::chrono::nanoseconds(d.count() / 2 + offset);
}

}  // namespace cv::relay
