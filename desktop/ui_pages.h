// What the window's request handler writes itself: the index test, the boot-code script put
// into the agent's page, the page shown while the agent cannot be reached, and the answer that
// repairs a refused boot-code redemption.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/internal/agent/connector.h"

namespace cv::desktop {

// The empty path, a folder path ("/" included) and a path ending in "/index.html" in any case.
bool IsIndexRequest(std::string_view path);

// The script that puts "#boot=" and the code on the location of path without reloading.
base::Result<std::string> BootstrapHashScript(std::string_view path, std::string_view boot_code);

// The page with BootstrapHashScript in a script element before its first "</head>" (any case;
// the end without one).
base::Result<std::string> InjectBootstrapHash(std::string_view page, std::string_view path,
                                              std::string_view boot_code);

// A Content-Security-Policy that also lets the inline script with exactly that text run: its
// SHA-256 source joins script-src (in place of 'none'), or a script-src made of default-src's
// sources when there is none; a policy that restricts no scripts stays as it is.
std::string AllowInlineScript(std::string_view policy, std::string_view script);

// The self-reloading page of an unreachable agent, with the error's text as details.
std::string AgentUnavailablePage(const std::string& error_text);
// The self-reloading page of a sign-in the agent refused, with the error's text as details.
std::string SignInFailedPage(const std::string& error_text);
// The agent runs but serves no web UI (started without --ui).
std::string WebUIOffPage();

// Whether an agent answer to a proxied request is a refused boot-code redemption that signing
// in afresh repairs: path ends with "/api/v1/auth/bootstrap/token", status 401, code
// "invalid_grant" and a message containing "invalid or expired code" in any case.
bool IsExpiredBootCodeAnswer(std::string_view path, int status, std::string_view body);

// {"status":"success","data":{"accessToken","expiresIn","refreshToken" (left out when empty)}}.
std::string TokenSuccessBody(const agent::Tokens& tokens);

// A JSON string literal for a script: quotes, backslashes and control characters escaped, and
// "<", ">" and "&" as \u escapes.
std::string ScriptString(std::string_view text);

}  // namespace cv::desktop
