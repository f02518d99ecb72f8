#include "pkg/networkinventory/well_known_services.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/strings.h"

namespace cv::networkinventory {
namespace {

struct WellKnownService {
  std::string_view protocol;
  std::uint16_t port;
  std::string_view name;
  std::string_view uri_scheme;
};

constexpr std::array<WellKnownService, 31> kWellKnownServices = {{
    {"tcp", 22, "SSH", "ssh"},         {"tcp", 23, "Telnet", "telnet"},
    {"tcp", 80, "HTTP", "http"},       {"tcp", 102, "ISO-TSAP", ""},
    {"tcp", 443, "HTTPS", "https"},    {"tcp", 445, "SMB", "smb"},
    {"tcp", 502, "Modbus", ""},        {"tcp", 802, "Modbus TLS", ""},
    {"tcp", 1433, "MSSQL", ""},        {"tcp", 1521, "Oracle", ""},
    {"tcp", 1883, "MQTT", "mqtt"},     {"tcp", 2221, "EtherNet/IP TLS", ""},
    {"tcp", 2222, "EtherNet/IP", ""},  {"tcp", 2404, "IEC 60870-5-104", ""},
    {"tcp", 3306, "MySQL", ""},        {"tcp", 3389, "RDP", ""},
    {"tcp", 4840, "OPC UA", ""},       {"tcp", 5094, "HART-IP", ""},
    {"tcp", 5432, "PostgreSQL", ""},   {"tcp", 5900, "VNC", "vnc"},
    {"tcp", 6379, "Redis", "redis"},   {"tcp", 8080, "HTTP", "http"},
    {"tcp", 8086, "HTTP", "http"},     {"tcp", 8443, "HTTPS", "https"},
    {"tcp", 8883, "MQTTS", "mqtts"},   {"tcp", 8888, "HTTP", "http"},
    {"tcp", 9600, "FINS", ""},         {"tcp", 19998, "IEC 60870-5-104 TLS", ""},
    {"tcp", 20000, "DNP3", ""},        {"tcp", 27017, "MongoDB", "mongodb"},
    {"tcp", 44818, "EtherNet/IP", ""},
}};

const WellKnownService* Find(std::string_view protocol, std::uint16_t port) {
  std::string key = base::ToLower(base::TrimSpace(protocol));
  auto it = std::find_if(kWellKnownServices.begin(), kWellKnownServices.end(),
                         [&](const WellKnownService& service) {
                           return service.port == port && service.protocol == key;
                         });
  return it == kWellKnownServices.end() ? nullptr : &*it;
}

}  // namespace

std::string_view WellKnownServiceName(std::string_view protocol, std::uint16_t port) {
  const WellKnownService* service = Find(protocol, port);
  return service != nullptr ? service->name : std::string_view();
}

std::string_view WellKnownServiceURIScheme(std::string_view protocol, std::uint16_t port) {
  const WellKnownService* service = Find(protocol, port);
  return service != nullptr ? service->uri_scheme : std::string_view();
}

}  // namespace cv::networkinventory
