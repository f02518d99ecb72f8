// Helpers for this package's tests: a folder with a runtime's five identity files made by the
// openssl command, the runtime paths over a folder, and small file and process helpers.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "pkg/cryptography/cryptography_testing.h"
#include "pkg/cryptography/keys.h"
#include "pkg/filestore/files.h"
#include "pkg/filestore/paths.h"
#include "tests/testsupport/shell.h"

namespace cv::runshared::testing {

using cryptography::testing::ReadWholeFile;
using cryptography::testing::TempDir;
using cryptography::testing::WriteWholeFile;

inline constexpr const char* kOpenssl = "/usr/bin/openssl";
inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr const char* kIdentityNames[] = {"manifest.yaml", "identity-private.key",
                                                 "identity-public.key", "node.key", "node.cert"};

// The runtime paths of a runtime whose files all lie in dir (the state folder dir/state).
inline filestore::RuntimePaths PathsIn(const std::filesystem::path& dir) {
  filestore::RuntimePaths paths;
  paths.manifest_path = (dir / "manifest.yaml").string();
  paths.identity_private_key_path = (dir / "identity-private.key").string();
  paths.identity_public_key_path = (dir / "identity-public.key").string();
  paths.node_private_key_path = (dir / "node.key").string();
  paths.node_certificate_path = (dir / "node.cert").string();
  paths.config_dir = dir.string();
  paths.state_dir = (dir / "state").string();
  paths.read_file = [](const std::string& path) { return filestore::ReadFile(path); };
  paths.write_file = [](const std::string& path, std::string_view data) {
    return filestore::WriteFileAtomically(path, data);
  };
  return paths;
}

inline bool RunQuiet(const std::string& command) {
  return testsupport::RunShell("(" + command + ") >/dev/null 2>&1").exit_code == 0;
}

// Writes the five identity files of node serial into dir: a fresh X25519 key, and a node
// certificate with its key from openssl. "other.key" beside them belongs to no certificate.
inline bool WriteIdentityFiles(const std::filesystem::path& dir, const std::string& serial) {
  std::filesystem::create_directories(dir / "state");
  WriteWholeFile((dir / "manifest.yaml").string(),
                 "nodeId: " + serial + "\nvendorId: corva\nproductId: ob-test\nmodel: m1\n");
  base::Result<cryptography::KeyPair> pair = cryptography::GenerateKeyPair();
  if (!pair.ok()) return false;
  WriteWholeFile((dir / "identity-private.key").string(), pair->PrivateKey().Base64() + "\n");
  WriteWholeFile((dir / "identity-public.key").string(), pair->PublicKey().Base64() + "\n");
  const std::string d = testsupport::ShellQuote(dir.string());
  return RunQuiet("cd " + d + " && " + kOpenssl +
                  " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout node.key"
                  " -out node.cert -subj /CN=" +
                  serial + " -days 1 && " + kOpenssl +
                  " genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key");
}

// The names of everything in dir.
inline std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// A UDP socket bound to port on the IPv4 wildcard address (0: any), or -1.
inline int BindUDP(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t BoundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace cv::runshared::testing
