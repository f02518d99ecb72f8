// The inventory cache: every scanned connectivity target with its devices and their TCP
// services, as the component keeps it in memory and writes it to network-inventory.json, and
// the checks a loaded cache must pass before it is used.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"
#include "pkg/networkinventory/records.h"

namespace cv::component::networkinventory {

namespace inv = cv::networkinventory;

inline constexpr int kSchemaVersion = 4;

// What a target reaches; prefixes are absent only in a file that fails the checks.
struct TargetDestination {
  std::string type;
  std::string id;
  std::string name;                                  // omitted when empty
  std::optional<std::vector<std::string>> prefixes;  // masked IPv4 prefixes, sorted, unique

  friend bool operator==(const TargetDestination&, const TargetDestination&) = default;
};

struct DeviceRecord {
  std::string id;
  std::string address;
  std::string attachment_key;          // "attachmentKey"
  std::string mac;                     // omitted when empty
  std::vector<std::string> hostnames;  // omitted when empty
  bool online = false;
  base::Time first_seen_at;                                     // "firstSeenAt"
  base::Time last_seen_at;                                      // "lastSeenAt"
  base::Time last_probed_at;                                    // "lastProbedAt"
  std::map<std::string, std::optional<inv::Service>> services;  // service key to service
  std::optional<base::Time> superseded_at;                      // "supersededAt"

  friend bool operator==(const DeviceRecord&, const DeviceRecord&) = default;
};

struct TargetRecord {
  std::string target_id;  // "targetId"
  TargetDestination destination;
  inv::ScanSummary scan;
  std::string candidate_signature;                             // omitted when empty
  std::string binding_signature;                               // omitted when empty
  std::string port_signature;                                  // omitted when empty
  std::int64_t candidate_port_count = 0;                       // omitted when zero
  std::string address_position;                                // omitted when empty
  std::string endpoint_position;                               // omitted when empty
  std::uint64_t address_cycle_scanned = 0;                     // omitted when zero
  std::uint64_t endpoint_cycle_scanned = 0;                    // omitted when zero
  std::string endpoint_signature;                              // omitted when empty
  bool host_coverage_complete = false;                         // omitted when false
  bool service_coverage_complete = false;                      // omitted when false
  std::map<std::string, std::optional<DeviceRecord>> devices;  // device id to device

  friend bool operator==(const TargetRecord&, const TargetRecord&) = default;
};

using TargetMap = std::map<std::string, std::optional<TargetRecord>>;

// The whole cache; the zero value (schema 0, no targets) is what a first start finds.
struct PersistedInventory {
  int schema_version = 0;  // "schemaVersion"
  std::uint64_t generation = 0;
  std::optional<TargetMap> targets;

  friend bool operator==(const PersistedInventory&, const PersistedInventory&) = default;
};

// Schema 4, generation 0, no targets.
PersistedInventory EmptyInventory();

// Whether a loaded cache may be used as it is (a missing devices or services object reads as
// an empty one).
bool ValidInventory(const PersistedInventory& cache);

struct InventoryCounts {
  std::size_t targets = 0;
  std::size_t devices = 0;
  std::size_t services = 0;
};
InventoryCounts CountInventory(const PersistedInventory& cache);

void to_json(base::Json& j, const TargetDestination& r);
void from_json(const base::Json& j, TargetDestination& r);
void to_json(base::Json& j, const DeviceRecord& r);
void from_json(const base::Json& j, DeviceRecord& r);
void to_json(base::Json& j, const TargetRecord& r);
void from_json(const base::Json& j, TargetRecord& r);
void to_json(base::Json& j, const PersistedInventory& r);
void from_json(const base::Json& j, PersistedInventory& r);

}  // namespace cv::component::networkinventory
