#include "pkg/webui/webui.h"

#include <fmt/format.h>

#include <utility>

#include "base/strings.h"
#include "logging/logger.h"

namespace cv::webui {

std::string MountPrefix(std::string_view base_path) {
  std::string prefix(base::TrimSpace(base_path));
  if (!prefix.starts_with('/')) prefix.insert(0, "/");
  if (!prefix.ends_with('/')) prefix += "/";
  return prefix;
}

bool HasFileExtension(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.find('.') != std::string_view::npos;
}

Server::Server(std::string mount_prefix, FileTree assets, std::string index_html)
    : mount_prefix_(std::move(mount_prefix)),
      assets_(std::move(assets)),
      static_(assets_),
      index_html_(std::move(index_html)) {}

void Server::ServeHTTP(const api::Request& req, api::Response& res) const {
  res.headers.Set("Content-Security-Policy", std::string(kContentSecurityPolicy));
  res.headers.Set("X-Content-Type-Options", "nosniff");
  if (req.method != "GET" && req.method != "HEAD") {
    res.headers.Set("Allow", "GET, HEAD");
    return WritePlainError(res, 405, "Method Not Allowed");
  }
  std::string path;
  if (!api::PercentDecode(req.path, path)) return WritePlainError(res, 400, "Bad Request");
  if (!path.starts_with('/')) path.insert(0, "/");
  if (path.starts_with(mount_prefix_)) path.erase(0, mount_prefix_.size());
  if (!path.starts_with('/')) path.insert(0, "/");

  if (path == "/") return ServeIndex(res);
  if (ServeStaticFile(req, path, res)) return;
  if (HasFileExtension(path)) return WritePlainError(res, 404, "404 page not found");
  ServeIndex(res);
}

bool Server::ServeStaticFile(const api::Request& req, std::string_view path,
                             api::Response& res) const {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty() || assets_.Open(path).kind == FileTree::Kind::kNone) return false;
  api::Request copy = req;
  copy.path = fmt::format("/{}", path);
  static_.Serve(copy, res);
  return true;
}

void Server::ServeIndex(api::Response& res) const {
  res.status = 200;
  res.headers.Set("Content-Type", "text/html; charset=utf-8");
  res.headers.Set("Cache-Control", "no-store");
  res.body = index_html_;
}

base::Result<std::shared_ptr<Server>> NewServer(const WebUIConfig* cfg,
                                                std::span<const EmbeddedFile> files) {
  if (cfg == nullptr) return base::Error::New("webui config is required");
  if (cfg->router == nullptr) return base::Error::New("webui router is required");
  base::Result<FileTree> assets = FileTree::Sub(files, "dist");
  if (!assets.ok()) return base::Errorf("webui assets not found: {}", assets.error());
  base::Result<std::string_view> index = assets->ReadFile("index.html");
  if (!index.ok()) return base::Errorf("webui index missing: {}", index.error());

  auto server = std::make_shared<Server>(MountPrefix(cfg->ctrl_socket_base_path),
                                         std::move(*assets), std::string(*index));
  cfg->router->PathPrefix(server->MountPrefix())
      .HandlePrefix(
          "/", [server](api::Request& req, api::Response& res) { server->ServeHTTP(req, res); });
  std::string_view url = cfg->ctrl_socket_url;
  if (url.ends_with('/')) url.remove_suffix(1);
  logging::NewLogger("WebUI").Infof("Web UI available on {}{}", url, server->MountPrefix());
  return server;
}

base::Result<std::shared_ptr<Server>> NewServer(const WebUIConfig* cfg) {
  return NewServer(cfg, EmbeddedFiles());
}

base::Error AttachWebUI(const WebUIConfig& cfg) {
  base::Result<std::shared_ptr<Server>> server = NewServer(&cfg);
  if (!server.ok()) return server.error();
  return {};
}

}  // namespace cv::webui
