// The limits of the local API server's connections and requests.
#pragma once

#include <chrono>
#include <cstddef>

#include "pkg/diagnostics/service.h"

namespace cv::api {

struct ServerLimits {
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120);
  std::chrono::steady_clock::duration tls_handshake_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  // An event or log stream without traffic for this long gets a keep-alive comment.
  std::chrono::steady_clock::duration stream_keep_alive = std::chrono::seconds(15);
  std::size_t body_limit = 1 << 20;
  std::size_t max_connections = 256;
  // The connections one caller may hold of max_connections: one local user (the uid of a unix
  // socket's or a loopback peer's process), or one address off loopback.
  std::size_t max_connections_per_caller = 64;
  std::size_t handler_threads = 4;
  // The largest compressed diagnostics report that support delivery accepts.
  std::size_t diagnostics_limit = diagnostics::kMaxCompressedReportSize;
};

}  // namespace cv::api
