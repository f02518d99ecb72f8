// The server certificate of the local HTTPS API, issued by a certificate authority private to
// this machine (the local CA). The agent's own clients trust the CA's certificate file
// "local-ca.crt", which lies beside the server certificate with its key "local-ca.key". All four
// files hold one PEM block each: certificates, and ECDSA P-256 keys in SEC 1 form.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace cv::cryptography {

inline constexpr std::string_view kLocalCACertFile = "local-ca.crt";
inline constexpr std::string_view kLocalCAKeyFile = "local-ca.key";

// How EnsureLocalTLS reaches the file system; the storage layer provides the functions.
struct LocalTLSFiles {
  // Whether path exists and is not a folder.
  std::function<bool(const std::string& path)> file_exists;
  // The whole file.
  std::function<base::Result<std::string>(const std::string& path)> read_file;
  // Replaces the file atomically, so that no reader and no crash ever sees it half written,
  // with these permissions (certificates 0644, keys 0600).
  std::function<base::Error(const std::string& path, std::string_view data,
                            std::filesystem::perms mode)>
      write_file;
  // Creates the folder and its missing parents (mode 0755); an existing folder is no error.
  std::function<base::Error(const std::string& dir)> create_dirs;
};

// Makes sure that cert_path and key_path hold a server certificate and key that the local CA
// issued, that match and that are valid at now; otherwise issues them anew. The CA is checked
// the same way (self-signed, a CA, matching its key, valid at now) and replaced, together with
// the server certificate, when it is missing or unusable. The server certificate names
// "localhost", 127.0.0.1, ::1 and the host of listen_address ("host:port"). A file that exists
// but cannot be read is an error, not a reason to replace it.
base::Error EnsureLocalTLS(
    const std::string& cert_path, const std::string& key_path, std::string_view listen_address,
    const LocalTLSFiles& files,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace cv::cryptography
