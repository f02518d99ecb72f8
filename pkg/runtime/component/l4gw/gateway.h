// The layer-4 gateway as the component sees it: the records of its REST API and the Gateway
// interface over them. GatewayRest (gateway_rest.h) is the one implementation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/result.h"

namespace cv::component::l4gw {

// What is sent when a mapping is added.
struct EntryConfig {
  std::string service_name;        // "serviceName"
  std::string protocol;            // "protocol"
  std::string local_private_ip;    // "localPrivateIp": the node's tunnel address
  std::string private_ip;          // "privateIp"
  std::uint16_t private_port = 0;  // "privatePort"
  std::uint16_t public_port = 0;   // "publicPort"
};

// What the gateway holds for a mapping.
struct EntryStatus {
  std::string id;                  // "id"
  std::string service_name;        // "serviceName"
  std::string protocol;            // "protocol"
  std::string local_private_ip;    // "localPrivateIp"
  std::string private_ip;          // "privateIp"
  std::uint16_t private_port = 0;  // "privatePort"
  std::string public_service;      // "publicService"
  std::string public_hostname;     // "publicHostname"
  std::string public_ip;           // "publicIp"
  std::uint16_t public_port = 0;   // "publicPort"
};

struct HealthDTO {
  std::int64_t app_uptime = 0;  // "appUptime"
};

void to_json(base::Json& j, const EntryConfig& v);
void from_json(const base::Json& j, EntryConfig& v);
void to_json(base::Json& j, const EntryStatus& v);
void from_json(const base::Json& j, EntryStatus& v);
void to_json(base::Json& j, const HealthDTO& v);
void from_json(const base::Json& j, HealthDTO& v);

enum class GatewayStatus { kUp, kDown, kRestarted };

class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual base::Error Init() = 0;
  virtual void Cleanup() = 0;
  virtual GatewayStatus GetStatus() = 0;
  virtual base::Result<std::vector<EntryStatus>> GetAll() = 0;
  virtual base::Result<EntryStatus> Get(const std::string& id) = 0;
  virtual base::Result<EntryStatus> Add(const EntryConfig& config) = 0;
  virtual base::Error Remove(const std::string& id) = 0;
  virtual base::Error RemoveAll() = 0;
};

}  // namespace cv::component::l4gw
