#include "pkg/runtime/component/webproxy/ui_handler.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "base/strings.h"
#include "pkg/api/router.h"
#include "pkg/runtime/component/webproxy/assets_table.h"

namespace cv::component::webproxy {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kMarker = "<!-- PROXY_LIST -->";

void Answer(api::Response& res, int status, std::string_view type, std::string body) {
  res.status = status;
  res.headers.Set("Content-Type", std::string(type));
  res.body = std::move(body);
}

webui::FileTree PageFolder() {
  base::Result<webui::FileTree> tree = webui::FileTree::Sub(EmbeddedFiles(), "assets");
  // The folder is compiled in: without it the program is broken.
  if (!tree.ok()) throw std::logic_error("web proxy pages missing: " + tree.error().Message());
  return std::move(*tree);
}

}  // namespace

UIHandler::UIHandler(std::shared_ptr<Authorizer> authorizer,
                     std::shared_ptr<HostUIForwarder> forwarder,
                     std::shared_ptr<const ReadOnlyProxyRegistry> registry, logging::Logger log)
    : authorizer_(std::move(authorizer)),
      forwarder_(std::move(forwarder)),
      registry_(std::move(registry)),
      log_(std::move(log)),
      pages_(PageFolder()),
      files_(pages_) {}

void UIHandler::ServeHTTP(const ProxyRequest& req, api::Response& res) const {
  const std::string& method = req.http.method;
  if (method == "GET") return HandleGetRequest(req, res);
  if (method == "POST") return HandlePostRequest(req, res);
  if (method == "DELETE") return HandleDeleteRequest(req, res);
  Answer(res, 405, "text/plain; charset=utf-8", "405 - Method Not Allowed");
}

void UIHandler::HandleGetRequest(const ProxyRequest& req, api::Response& res) const {
  std::string path;
  if (!api::PercentDecode(req.http.path, path)) {
    return webui::WritePlainError(res, 400, "Bad Request");
  }
  if (path.size() >= 4 && path.ends_with("form")) return RenderForm(req, res);
  if (!path.starts_with('/')) path.insert(0, "/");
  if (path.ends_with('/')) {
    // A folder shows its index page; folders are never listed.
    const std::string index = path.substr(1) + "index.html";
    base::Result<std::string_view> page = pages_.ReadFile(index);
    if (!page.ok()) return webui::WritePlainError(res, 404, "404 page not found");
    return Answer(res, 200, kHtml, std::string(*page));
  }
  api::Request files_req = req.http;
  files_req.path = path;
  files_.Serve(files_req, res);
}

void UIHandler::RenderForm(const ProxyRequest& req, api::Response& res) const {
  const bool signed_in = !authorizer_->Authorize(req);
  base::Result<std::string_view> page =
      pages_.ReadFile(signed_in ? "nodeList.html" : "loginForm.html");
  if (!page.ok()) return Answer(res, 500, kHtml, "500 - Internal Server Error");
  std::string html(*page);
  if (signed_in) {
    std::string list = "<h2>Nodes</h2><ul>";
    for (const ProxyEntry& entry : registry_->GetAll()) {
      list += fmt::format("<li><a href='{}'>{}:{}</a></li>", base::HTMLEscape(entry.address),
                          base::HTMLEscape(entry.node), entry.private_port);
    }
    list += "</ul>";
    if (const std::size_t at = html.find(kMarker); at != std::string::npos) {
      html.replace(at, kMarker.size(), list);
    }
  }
  Answer(res, 200, kHtml, std::move(html));
}

void UIHandler::HandlePostRequest(const ProxyRequest& req, api::Response& res) const {
  if (base::Error err = authorizer_->Login(req, res)) {
    if (err == ErrTooManyFailures) {
      return Answer(res, 429, kHtml,
                    R"(<div id="feedback" class="fail">Too many failed sign-ins</div>)");
    }
    return Answer(res, 401, kHtml, R"(<div id="feedback" class="fail">Credentials invalid</div>)");
  }
  if (std::optional<std::string> back = forwarder_->ReferBackURL(req)) {
    res.headers.Set("HX-Redirect", *back);
  }
  res.headers.Set("HX-Trigger-After-Settle", "formReload");
  Answer(res, 200, kHtml, R"(<div id="feedback" class="success">Login successful</div>)");
}

void UIHandler::HandleDeleteRequest(const ProxyRequest& req, api::Response& res) const {
  authorizer_->Logout(req, res);
  res.headers.Set("HX-Trigger-After-Settle", "formReload");
  Answer(res, 200, kHtml, R"(<div id="feedback" class="success">Logout successful</div>)");
}

}  // namespace cv::component::webproxy
