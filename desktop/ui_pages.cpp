#include "desktop/ui_pages.h"

#include <fmt/format.h>

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"

namespace cv::desktop {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool IsIndexRequest(std::string_view path) {
  return path.empty() || path.back() == '/' || Lower(path).ends_with("/index.html");
}

std::string ScriptString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f || c == '<' || c == '>' || c == '&') {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

base::Result<std::string> BootstrapHashScript(std::string_view path, std::string_view boot_code) {
  const std::string code(base::TrimSpace(boot_code));
  if (code.empty()) return base::Error::New("bootstrap response missing boot code");
  std::string target(base::TrimSpace(path));
  if (target.empty()) target = "/";
  if (target.front() != '/') target.insert(target.begin(), '/');
  target += "#boot=" + code;
  return fmt::format(
      "(function(){{try{{var t={};var i=t.indexOf(\"#\");var h=i<0?\"\":t.slice(i);"
      "if(window.location.hash!==h){{history.replaceState(history.state,document.title,t);}}}}"
      "catch(e){{console.error(\"bootstrap hash injection failed\",e);}}}})();",
      ScriptString(target));
}

base::Result<std::string> InjectBootstrapHash(std::string_view page, std::string_view path,
                                              std::string_view boot_code) {
  CV_ASSIGN_OR_RETURN(const std::string code, BootstrapHashScript(path, boot_code));
  const std::string script = "\n<script>" + code + "</script>\n";
  std::string out(page);
  const std::size_t head = Lower(page).find("</head>");
  if (head == std::string::npos) {
    out += script;
  } else {
    out.insert(head, script);
  }
  return out;
}

std::string AllowInlineScript(std::string_view policy, std::string_view script) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  ::SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest.data());
  const std::string source = "'sha256-" + base::Base64Encode(digest) + "'";
  std::vector<std::string> directives;
  std::optional<std::string> fallback;  // the sources of default-src
  bool has_script_src = false;
  for (std::string_view rest = policy; !rest.empty();) {
    const std::size_t semi = rest.find(';');
    std::string directive(base::TrimSpace(rest.substr(0, semi)));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    if (directive.empty()) continue;
    const std::size_t blank = directive.find_first_of(" \t");
    const std::string name = Lower(directive.substr(0, blank));
    const std::string sources =
        blank == std::string::npos ? "" : std::string(base::TrimSpace(directive.substr(blank)));
    if (name == "default-src") fallback = sources;
    if (name == "script-src" && !has_script_src) {
      has_script_src = true;
      // 'none' would void the added source.
      directive = sources == "'none'" ? "script-src " + source : directive + " " + source;
    }
    directives.push_back(std::move(directive));
  }
  if (!has_script_src) {
    // Without script-src, default-src governs scripts (keep what it allows); without either,
    // scripts are not restricted.
    if (!fallback) return std::string(policy);
    directives.push_back(*fallback == "'none'" ? "script-src " + source
                                               : "script-src " + *fallback + " " + source);
  }
  std::string out;
  for (const std::string& d : directives) out += (out.empty() ? "" : "; ") + d;
  return out;
}

namespace {

// A self-reloading page of the window's own: a heading, paragraphs (markup), the details.
std::string NoticePage(std::string_view heading, std::string_view paragraphs,
                       const std::string& error_text) {
  std::string details(base::TrimSpace(error_text));
  details = details.empty() ? "Agent is currently unavailable." : base::HTMLEscape(details);
  return fmt::format(R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="refresh" content="5">
<title>Corvanet</title>
<style>
body{{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#1b2636;color:#e8edf4;font-family:sans-serif}}
.card{{max-width:32rem;padding:2rem 2.5rem;border-radius:12px;background:#24324a;box-shadow:0 8px 24px rgba(0,0,0,.35)}}
h1{{font-size:1.5rem;margin:0 0 1rem}}
p{{line-height:1.5}}
.details{{font-family:monospace;font-size:.85rem;color:#cbd5e1;word-break:break-word}}
</style>
</head>
<body>
<div class="card">
<h1>{}</h1>
{}
<p class="details">Details: {}</p>
</div>
</body>
</html>
)",
                     heading, paragraphs, details);
}

}  // namespace

std::string AgentUnavailablePage(const std::string& error_text) {
  return NoticePage(
      "Corvanet service is not running",
      "<p>The desktop app started successfully, but it cannot reach <code>corvad</code> yet.</p>\n"
      "<p>Please start the Corvanet daemon. This page retries automatically every 5 seconds.</p>",
      error_text);
}

std::string WebUIOffPage() {
  return NoticePage(
      "Corvanet's web interface is off",
      "<p><code>corvad</code> is running, but it does not serve its web interface, which this "
      "window shows.</p>\n"
      "<p>Add the line <code>CV_UI=1</code> to the agent's <code>corvad.env</code> (or start it "
      "with <code>--ui</code>) and restart it. This page retries automatically every 5 "
      "seconds.</p>",
      "the agent answered 404 for its web interface");
}

std::string SignInFailedPage(const std::string& error_text) {
  return NoticePage(
      "Corvanet cannot sign you in",
      "<p><code>corvad</code> is running, but it did not accept this user's sign-in.</p>\n"
      "<p>Run the app as your own user, with your home folder where the agent finds its users "
      "(under /home), and make sure only you can read your Corvanet folder. This page retries "
      "automatically every 5 seconds.</p>",
      error_text);
}

bool IsExpiredBootCodeAnswer(std::string_view path, int status, std::string_view body) {
  if (!path.ends_with("/api/v1/auth/bootstrap/token") || status != 401) return false;
  base::Result<base::Json> doc = base::Parse(body);
  if (!doc.ok() || !doc->is_object()) return false;
  auto text = [&](const char* key) {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return base::TrimSpace(text("code")) == "invalid_grant" &&
         Lower(text("message")).find("invalid or expired code") != std::string::npos;
}

std::string TokenSuccessBody(const agent::Tokens& tokens) {
  base::Json data = {{"accessToken", tokens.access_token}, {"expiresIn", tokens.expires_in}};
  if (!tokens.refresh_token.empty()) data["refreshToken"] = tokens.refresh_token;
  return base::Json({{"status", "success"}, {"data", data}}).dump();
}

}  // namespace cv::desktop
