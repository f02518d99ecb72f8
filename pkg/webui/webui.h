// The web UI on the API endpoint: the built-in pages and their files, served on the API
// server's root router under the base path. Every path under the mount prefix that no API route
// takes reaches the handler; paths without a file extension show the application's index.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "pkg/api/http_types.h"
#include "pkg/api/router.h"
#include "pkg/webui/embedded.h"
#include "pkg/webui/file_tree.h"
#include "pkg/webui/static_files.h"

namespace cv::webui {

// The policy of every web UI answer: the page loads nothing from elsewhere and is never framed.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

struct WebUIConfig {
  api::Router* router = nullptr;      // the API server's root router
  std::string ctrl_socket_base_path;  // the API's base path; may be empty
  std::string ctrl_socket_url;        // for the log line only
};

// The base path as the mount prefix: trimmed, with a leading and a trailing "/" ("" gives "/").
std::string MountPrefix(std::string_view base_path);

// Whether the last element of path (trailing "/" removed) contains a dot.
bool HasFileExtension(std::string_view path);

class Server {
 public:
  Server(std::string mount_prefix, FileTree assets, std::string index_html);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void ServeHTTP(const api::Request& req, api::Response& res) const;
  const std::string& MountPrefix() const { return mount_prefix_; }

 private:
  // Whether a file of the tree answered path (relative to the mount prefix, decoded).
  bool ServeStaticFile(const api::Request& req, std::string_view path, api::Response& res) const;
  void ServeIndex(api::Response& res) const;

  std::string mount_prefix_;
  FileTree assets_;
  StaticFiles static_;
  std::string index_html_;
};

// Builds the handler over the "dist" folder of files and registers it on cfg's router.
base::Result<std::shared_ptr<Server>> NewServer(const WebUIConfig* cfg,
                                                std::span<const EmbeddedFile> files);
// The same over the built-in files.
base::Result<std::shared_ptr<Server>> NewServer(const WebUIConfig* cfg);

// Mounts the built-in web UI. On failure the endpoint goes on serving the API alone.
base::Error AttachWebUI(const WebUIConfig& cfg);

}  // namespace cv::webui
