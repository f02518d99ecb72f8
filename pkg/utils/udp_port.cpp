#include "pkg/utils/udp_port.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "base/error.h"

namespace cv::utils {
namespace {

// The first two bytes of the key's BLAKE2s-256 digest, big-endian.
base::Result<std::uint16_t> KeyHash(std::string_view key) {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr),
                                                     &EVP_MD_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (!md || EVP_Digest(key.data(), key.size(), digest.data(), &length, md.get(), nullptr) != 1 ||
      length < 2) {
    return base::Error::New("computing BLAKE2s-256 digest failed");
  }
  return static_cast<std::uint16_t>(digest[0] << 8 | digest[1]);
}

enum class Probe { kFree, kTaken, kNoSuchFamily };

Probe ProbeWildcard(int family, std::uint16_t port) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno == EAFNOSUPPORT ? Probe::kNoSuchFamily : Probe::kTaken;
  int rc;
  if (family == AF_INET6) {
    const int v6only = 0;  // dual stack: also collides with IPv4 sockets on the port
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    rc = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    rc = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  }
  close(fd);
  return rc == 0 ? Probe::kFree : Probe::kTaken;
}

}  // namespace

bool IsUDPPortFree(std::uint16_t port) {
  Probe probe = ProbeWildcard(AF_INET6, port);
  if (probe == Probe::kNoSuchFamily) probe = ProbeWildcard(AF_INET, port);
  return probe == Probe::kFree;
}

base::Result<std::uint16_t> GetFreeUDPPortHash(std::string_view key, std::uint16_t min,
                                               std::uint16_t max) {
  if (min > max) return base::Errorf("invalid port range {}-{}", min, max);
  CV_ASSIGN_OR_RETURN(const std::uint16_t hash, KeyHash(key));
  const std::uint32_t span = std::uint32_t{max} - min + 1;
  const std::uint32_t offset = hash % span;
  for (std::uint32_t i = 0; i < span; ++i) {
    const auto port = static_cast<std::uint16_t>(min + (offset + i) % span);
    if (IsUDPPortFree(port)) return port;
  }
  return base::Errorf("no free port found for {}", key);
}

}  // namespace cv::utils
