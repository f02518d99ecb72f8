#include "desktop/asset_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/json.h"
#include "base/strings.h"
#include "desktop/ui_pages.h"
#include "pkg/api/apiclient/transport.h"

namespace cv::desktop {
namespace {

constexpr std::size_t kHookBodyLimit = 4096;

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool HopByHop(std::string_view name) {
  for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                             "te", "trailer", "upgrade", "host", "content-length"}) {
    if (SameName(name, h)) return true;
  }
  return false;
}

void Plain(Responder& out, int status, const std::string& text) {
  if (out.Head(status, {{"Content-Type", "text/plain; charset=utf-8"}})) out.Write(text + "\n");
  out.End();
}

// A page of the window's own in place of the agent's.
void Notice(Responder& out, const std::string& page) {
  if (out.Head(502,
               {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}})) {
    out.Write(page);
  }
  out.End();
}

// The page's redemption of a boot code the window issued for a single-user agent, answered
// here: the agent has no sign-in to redeem it with. False for any other request.
bool ServeLocalRedemption(App& app, const UIRequest& req, Responder& out) {
  if (req.method != "POST" || !req.path.ends_with("/api/v1/auth/bootstrap/token")) return false;
  base::Result<bool> required = app.connector().SignInRequired(app.ctx());
  if (!required.ok() || *required) return false;
  base::Result<base::Json> body = base::Parse(req.body);
  const std::string code = body.ok() && body->is_object() && (*body)["bootCode"].is_string()
                               ? (*body)["bootCode"].get<std::string>()
                               : std::string();
  base::Result<agent::Tokens> tokens = app.connector().RedeemLocalBootCode(code);
  if (tokens.ok()) {
    if (out.Head(200, {{"Content-Type", "application/json"}})) out.Write(TokenSuccessBody(*tokens));
  } else if (out.Head(401, {{"Content-Type", "application/json"}})) {
    out.Write(base::Json({{"status", "error"},
                          {"code", "invalid_grant"},
                          {"message", "invalid or expired code"}})
                  .dump());
  }
  out.End();
  return true;
}

Headers AnswerHeaders(const std::map<std::string, std::string>& headers) {
  Headers out;
  for (const auto& [name, value] : headers) {
    if (!HopByHop(name)) out.emplace_back(name, value);
  }
  return out;
}

std::string AgentOrigin(App& app) {
  std::string origin = app.connector().Origin();
  if (origin.ends_with("/")) origin.pop_back();
  return origin;
}

void ServeIndex(App& app, const UIRequest& req, Responder& out) {
  std::string path = req.path.empty() ? "/" : req.path;
  if (path.front() != '/') path.insert(path.begin(), '/');
  std::shared_ptr<apiclient::Transport> transport = app.connector().HTTPClient();
  if (!transport) return Plain(out, 502, "prepare index request: no agent transport");
  apiclient::Request get{"GET", AgentOrigin(app) + path, path, {}, std::nullopt};
  base::Result<apiclient::Answer> page =
      transport->RoundTrip(app.ctx(), get, agent::kExchangeLimit);
  // The agent went away after the window found it.
  if (!page.ok()) {
    return Notice(out, AgentUnavailablePage(fmt::format("load index: {}", page.error().Message())));
  }
  // The agent's root page is missing only when the agent serves no web UI.
  if (page->status == 404 && path == "/") return Notice(out, WebUIOffPage());
  if (page->status >= 400) {
    if (out.Head(page->status, AnswerHeaders(page->headers))) out.Write(page->body);
    return out.End();
  }
  std::string body = page->body;
  Headers headers = AnswerHeaders(page->headers);
  base::Result<agent::BootCode> code = app.connector().BootstrapStart(app.ctx(), req.origin, path);
  if (code.ok()) {
    base::Result<std::string> injected = InjectBootstrapHash(body, path, code->boot_code);
    if (!injected.ok()) {
      return Plain(out, 502, fmt::format("inject bootstrap hash: {}", injected.error().Message()));
    }
    body = std::move(*injected);
    // The agent's page forbids inline scripts; the injected one is let through by its hash.
    const std::string script = BootstrapHashScript(path, code->boot_code).value();
    for (auto& [name, value] : headers) {
      if (SameName(name, "Content-Security-Policy")) value = AllowInlineScript(value, script);
    }
  } else if (code.error().Message() != agent::kBootstrapRequiresHTTPS) {
    // The connector's text names the failed step.
    return Notice(out, SignInFailedPage(code.error().Message()));
  }
  std::erase_if(headers, [](const auto& h) {
    return SameName(h.first, "Content-Type") || SameName(h.first, "Cache-Control");
  });
  headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  headers.emplace_back("Cache-Control", "no-store");
  if (out.Head(200, headers)) out.Write(body);
  out.End();
}

void Proxy(App& app, const UIRequest& req, Responder& out) {
  if (ServeLocalRedemption(app, req, out)) return;
  std::shared_ptr<apiclient::Transport> transport = app.connector().HTTPClient();
  if (!transport) return Plain(out, 502, "no agent transport");
  std::string target = req.path.empty() ? "/" : req.path;
  if (!req.query.empty()) target += "?" + req.query;
  apiclient::Request forward{req.method, AgentOrigin(app) + target, target, {}, std::nullopt};
  bool has_origin = false;
  for (const auto& [name, value] : req.headers) {
    if (HopByHop(name) || SameName(name, "Content-Type")) continue;
    has_origin = has_origin || SameName(name, "Origin");
    forward.headers.emplace_back(name, value);
  }
  if (const std::string ui = app.connector().UIOrigin(); !has_origin && !ui.empty()) {
    forward.headers.emplace_back("Origin", ui);
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    forward.body = req.body;
  }
  auto [ctx, cancel] = base::WithCancel(app.ctx());
  base::Result<apiclient::Transport::Opened> opened = transport->OpenStream(ctx, forward);
  if (!opened.ok()) {
    cancel();
    return Plain(out, 502, opened.error().Message());
  }
  std::shared_ptr<apiclient::StreamBody> body = opened->body;
  std::array<char, 8192> buffer;
  if (req.path.ends_with("/api/v1/auth/bootstrap/token") && opened->head.status == 401) {
    std::string bytes;
    while (bytes.size() < kHookBodyLimit) {
      base::Result<std::size_t> n =
          body->Read(std::span<char>(buffer.data(), kHookBodyLimit - bytes.size()));
      if (!n.ok() || *n == 0) break;
      bytes.append(buffer.data(), *n);
    }
    body->Close();
    if (IsExpiredBootCodeAnswer(req.path, 401, bytes)) {
      base::Result<agent::Tokens> tokens =
          app.connector().Bootstrap(ctx, app.connector().UIOrigin());
      if (tokens.ok() && !base::TrimSpace(tokens->access_token).empty()) {
        if (out.Head(200, {{"Content-Type", "application/json"}})) {
          out.Write(TokenSuccessBody(*tokens));
        }
        cancel();
        return out.End();
      }
    }
    if (out.Head(401, AnswerHeaders(opened->head.headers))) out.Write(bytes);
    cancel();
    return out.End();
  }
  if (out.Head(opened->head.status, AnswerHeaders(opened->head.headers))) {
    while (true) {
      base::Result<std::size_t> n = body->Read(buffer);
      if (!n.ok() || *n == 0) break;
      // A page that went away closes its end: the exchange with the agent ends too.
      if (!out.Write(std::string_view(buffer.data(), *n))) break;
    }
  }
  body->Close();
  cancel();
  out.End();
}

}  // namespace

void ServeUIRequest(App& app, const UIRequest& request, Responder& out) {
  if (base::Error err = app.EnsureConnected())
    return Notice(out, AgentUnavailablePage(err.Message()));
  if (IsIndexRequest(request.path)) return ServeIndex(app, request, out);
  Proxy(app, request, out);
}

}  // namespace cv::desktop
