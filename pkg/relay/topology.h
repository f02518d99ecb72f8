// The relay network as the controller announces it (regions of zones of servers, in the
// controller's order, which decides every "first" below), the result of probing one region, the
// relay client's settings, and the log texts and interval randomiser the relay client shares.
// Plain values without locks: a holder that keeps a topology for later keeps its own copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::relay {

struct Server {
  std::string hostname;  // the server's identity in the relay client; empty means invalid
  std::string ipv4;      // carried, never used
  std::string ipv6;      // carried, never used
  std::string region_id;
  std::string zone_id;

  // Hostnames equal; addresses and IDs are not compared.
  bool Equal(const Server& other) const { return hostname == other.hostname; }
  bool IsValid() const { return !hostname.empty(); }
  const std::string& String() const { return hostname; }
  std::string LogString() const;
};

using Servers = std::vector<Server>;

struct Zone {
  std::string id;  // empty means invalid
  std::string region_id;
  std::string name;
  Servers servers;

  bool Equal(const Zone& other) const;
  bool IsValid() const { return !id.empty(); }
  const std::string& String() const { return name; }
  std::string LogString() const;
  std::pair<Server, bool> FindServer(std::string_view hostname) const;
  int GetServerIndex(std::string_view hostname) const;
};

using Zones = std::vector<Zone>;

struct Region {
  std::string id;  // empty means invalid
  std::string provider_id;
  std::string name;
  Zones zones;

  bool Equal(const Region& other) const;
  bool IsValid() const { return !id.empty(); }
  const std::string& String() const { return name; }
  std::string LogString() const;
  std::pair<Server, bool> FindServer(std::string_view hostname) const;
  std::pair<Zone, bool> FindZone(std::string_view zone_id) const;
  int GetZoneIndex(std::string_view zone_id) const;
  relay::Servers Servers() const;
  // The first server, zones and servers in order, whose hostname is neither avoid's nor in
  // excluded; an empty Server when there is none.
  Server FindPrimaryServer(const std::set<std::string, std::less<>>& excluded,
                           const Server& avoid) const;
};

using Regions = std::vector<Region>;

struct Topology {
  relay::Regions regions;

  bool Equal(const Topology& other) const;
  std::pair<Server, bool> FindServer(std::string_view hostname) const;
  std::pair<Zone, bool> FindZone(std::string_view zone_id) const;
  std::pair<Region, bool> FindRegion(std::string_view region_id) const;
  int GetRegionIndex(std::string_view region_id) const;
  relay::Servers Servers() const;
};

// Lists: values, so a copy is a deep copy (Clone).
bool Equal(const Servers& a, const Servers& b);
bool Equal(const Zones& a, const Zones& b);
bool Equal(const Regions& a, const Regions& b);
// The same IDs at every position; nothing else compared.
bool EqualIDs(const Zones& a, const Zones& b);
bool EqualIDs(const Regions& a, const Regions& b);
// "<none>" when empty, else "[" + the elements' log texts joined by ", " + "]".
std::string LogString(const Servers& servers);
std::string LogString(const Zones& zones);
std::string LogString(const Regions& regions);

std::pair<Server, bool> FindServer(const Servers& servers, std::string_view hostname);
std::pair<Server, bool> FindServer(const Zones& zones, std::string_view hostname);
std::pair<Server, bool> FindServer(const Regions& regions, std::string_view hostname);
int GetServerIndex(const Servers& servers, std::string_view hostname);
std::pair<Zone, bool> FindZone(const Zones& zones, std::string_view zone_id);
std::pair<Zone, bool> FindZone(const Regions& regions, std::string_view zone_id);
int GetZoneIndex(const Zones& zones, std::string_view zone_id);
std::pair<Region, bool> FindRegion(const Regions& regions, std::string_view region_id);
int GetRegionIndex(const Regions& regions, std::string_view region_id);
// All servers, region by region and zone by zone.
Servers AllServers(const Zones& zones);
Servers AllServers(const Regions& regions);
// The non-empty hostnames in order; duplicates stay.
std::vector<std::string> Hostnames(const Servers& servers);

// The result of probing one region. A success only when reachable and without error.
struct Measurement {
  bool is_reachable = false;
  double latency = 0;  // seconds
  std::uint64_t connection_count = 0;
  std::string error;

  std::string LogString() const;
};

struct RegionMeasurement : Measurement {
  std::string region_id;

  std::string LogString() const;
};

struct Timings {
  std::chrono::nanoseconds probe_interval{};
  std::chrono::nanoseconds probe_timeout{};
  std::chrono::nanoseconds probe_request_timeout{};

  // Zero or negative values take their defaults (300 s, 20 s, 5 s).
  Timings WithDefaults() const;
};

struct Thresholds {
  double relative_latency_threshold = 0;
  std::chrono::nanoseconds absolute_latency_threshold{};
  double smoothing_time_constant = 0;  // seconds

  // Zero or negative values take their defaults (0.1, 5 ms, 300).
  Thresholds WithDefaults() const;
};

// "<empty>" for empty text, else the text double-quoted with escapes: the log form of hostnames
// and IDs.
std::string StringOrEmpty(std::string_view text);
// Seconds as a compact duration rounded to 100 µs: 0.01234567 gives "12.3ms".
std::string LatencyToLogString(double seconds);
// d/2 plus a uniform draw from [0, d): from half to one and a half times d. d must be positive.
std::chrono::nanoseconds RandomIntervalAround(std::chrono::nanoseconds d);

}  // namespace cv::relay
