// UIHandler: the proxy's own pages on the bare ingress domain. GET serves the embedded page files
// and the form fragment (the sign-in form, or the node list once signed in), POST signs in,
// DELETE signs out; any other method is refused.
#pragma once

#include <memory>

#include "logging/logger.h"
#include "pkg/api/http_types.h"
#include "pkg/runtime/component/webproxy/authorizer.h"
#include "pkg/runtime/component/webproxy/forwarder.h"
#include "pkg/runtime/component/webproxy/proxy_request.h"
#include "pkg/runtime/component/webproxy/registry.h"
#include "pkg/webui/file_tree.h"
#include "pkg/webui/static_files.h"

namespace cv::component::webproxy {

class UIHandler {
 public:
  // The page folder must be in the embedded table.
  UIHandler(std::shared_ptr<Authorizer> authorizer, std::shared_ptr<HostUIForwarder> forwarder,
            std::shared_ptr<const ReadOnlyProxyRegistry> registry, logging::Logger log);

  // Blocks while a password is checked (POST, or credential headers).
  void ServeHTTP(const ProxyRequest& req, api::Response& res) const;

 private:
  void HandleGetRequest(const ProxyRequest& req, api::Response& res) const;
  void RenderForm(const ProxyRequest& req, api::Response& res) const;
  void HandlePostRequest(const ProxyRequest& req, api::Response& res) const;
  void HandleDeleteRequest(const ProxyRequest& req, api::Response& res) const;

  const std::shared_ptr<Authorizer> authorizer_;
  const std::shared_ptr<HostUIForwarder> forwarder_;
  const std::shared_ptr<const ReadOnlyProxyRegistry> registry_;
  const logging::Logger log_;
  const webui::FileTree pages_;
  const webui::StaticFiles files_;
};

}  // namespace cv::component::webproxy
