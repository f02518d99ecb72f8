// GatewayRest: the Gateway over the gateway's REST API under one base URL. Every request carries
// the API key in "X-API-Key" (none when the key is empty) and ends within a limit. Ids travel as
// one escaped path segment. The key is never part of a log line or an error text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "logging/logger.h"
#include "pkg/runtime/component/l4gw/gateway.h"
#include "pkg/runtime/component/l4gw/http_client.h"

namespace cv::component::l4gw {

// A request to the gateway must end within this.
inline constexpr base::Duration kGatewayRequestLimit = std::chrono::seconds(10);

// The path segment that names id, escaped so that no id adds or removes a segment.
std::string EscapePathSegment(const std::string& id);

class GatewayRest final : public Gateway {
 public:
  GatewayRest(std::string api_url, std::string api_key,
              base::Duration limit = kGatewayRequestLimit);

  base::Error Init() override { return {}; }
  void Cleanup() override {}
  // "down" on any failure; "restarted" when the uptime fell since the last answer.
  GatewayStatus GetStatus() override;
  base::Result<std::vector<EntryStatus>> GetAll() override;
  base::Result<EntryStatus> Get(const std::string& id) override;
  base::Result<EntryStatus> Add(const EntryConfig& config) override;
  // A 2xx or 404 (already gone) answer is success; other statuses fail with the status line.
  base::Error Remove(const std::string& id) override;
  base::Error RemoveAll() override;

 private:
  // The envelope's data of a reply, or the failure.
  base::Result<base::Json> Call(std::string_view method, const std::string& path,
                                std::string body = {});
  base::Error CallWithoutData(const std::string& path);
  base::Result<HttpReply> Send(std::string_view method, const std::string& path, std::string body);

  logging::Logger log_;
  const std::string api_url_;
  const std::string api_key_;
  HttpClient client_;
  std::int64_t last_uptime_ = 0;
};

}  // namespace cv::component::l4gw
