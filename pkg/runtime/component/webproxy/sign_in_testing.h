// Helpers of the sign-in tests: users with bcrypt hashes made by Python's bcrypt, tokens made
// by Python's PyJWT, and requests for the proxy's handlers.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "base/strings.h"
#include "pkg/runtime/component/security/user_check.h"
#include "pkg/runtime/component/webproxy/proxy_request.h"
#include "pkg/runtime/runshared/services/errors.h"
#include "pkg/runtime/runshared/services/security_service.h"
#include "tests/testsupport/shell.h"

namespace cv::component::webproxy::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

// What script prints, without the final line break.
inline std::string Python(const std::string& script) {
  std::string out =
      testsupport::RunShell(std::string(kPython) + " -c " + testsupport::ShellQuote(script)).output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

inline bool HavePythonModules() {
  return testsupport::RunShell(std::string(kPython) + " -c 'import bcrypt, jwt'").exit_code == 0;
}

inline std::string BcryptHash(const std::string& password) {
  return Python("import bcrypt; print(bcrypt.hashpw(b'" + password +
                "', bcrypt.gensalt(4)).decode())");
}

// Users checked as the security component checks them; counts the bcrypt runs.
class BcryptUsers final : public runshared::SecurityAuthenticator {
 public:
  base::Error AuthenticateUser(const std::string& email, const std::string& password) override {
    if (!manifest) return runshared::ErrSecurityServiceUnavailable;
    ++bcrypt_runs;
    auto it = hashes.find(email);
    if (it == hashes.end() || security::CryptBcrypt(password, it->second) != it->second) {
      return runshared::ErrInvalidSecurityCredentials;
    }
    return {};
  }

  std::map<std::string, std::string> hashes;
  bool manifest = true;
  std::atomic<int> bcrypt_runs{0};
};

inline ProxyRequest Request(std::string method, std::string host, std::string target,
                            std::string remote = "192.0.2.50") {
  ProxyRequest req;
  req.http.method = std::move(method);
  req.http.target = target;
  const std::size_t q = target.find('?');
  req.http.path = target.substr(0, q);
  req.http.query = q == std::string::npos ? "" : target.substr(q + 1);
  req.http.remote = std::move(remote);
  req.host = std::move(host);
  return req;
}

}  // namespace cv::component::webproxy::testing
