// The thin layer over lwIP's raw API that the rest of the package builds on. Debian's lwIP runs
// with an OS (its tcpip thread drives the timers) and core locking: every raw API call, and every
// callback lwIP makes into us, happens under the one process-wide core lock. lwIP is started once
// per process on first use and never torn down or started again.
//
// Lock order: the core lock first. lwIP's callbacks take a socket's own mutex under it, and its
// output takes the Stack's lock (the direction resolver), so no code may enter the core while it
// holds either of those.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/netip.h"
#include "base/thread_annotations.h"
#include "pkg/platform/platstack/lwip.h"

namespace cv::platstack {

// Starts lwIP and its tcpip thread on the first call; later calls return at once.
void StartLwip();

// lwIP's core lock as the thread-safety analysis sees it. CoreLock holds it; a callback lwIP
// makes into us runs with it held and says so with AssertCoreHeld.
class CAPABILITY("mutex") LwipCore {};
inline constexpr LwipCore kLwipCore;
inline void AssertCoreHeld() ASSERT_CAPABILITY(kLwipCore) {}

// Holds lwIP's core lock for its scope.
class SCOPED_CAPABILITY CoreLock {
 public:
  CoreLock() ACQUIRE(kLwipCore);
  ~CoreLock() RELEASE();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

// 4-byte addresses become IPv4, every other valid address IPv6 (IPv4-mapped stays IPv6).
ip_addr_t ToLwipAddr(const base::Addr& addr);
base::Addr FromLwipAddr(const ip_addr_t& addr);
// The PCB type for an address's family.
u8_t LwipTypeOf(const base::Addr& addr);

// The text of an lwIP error ("connection reset", "address in use", ...).
std::string LwipErrorText(err_t err);
base::Error LwipError(err_t err);

// Whether lwIP has a PCB that would receive a packet of transport (6 or 17) from remote to
// local. exact_only asks for a PCB of exactly this four-tuple (a connection); otherwise a
// listening or bound PCB on the local port, bound to the local address or to any address of
// its family, counts too.
bool HasLwipEndpoint(std::uint8_t transport, const ip_addr_t& local, std::uint16_t local_port,
                     const ip_addr_t& remote, std::uint16_t remote_port, bool exact_only)
    REQUIRES(kLwipCore);

// Frees the TIME-WAIT PCBs on local, which outlive their sockets.
void AbortTimeWaitPcbsLocked(const ip_addr_t& local) REQUIRES(kLwipCore);

// Binds the listeners on local to nif, the netif of that address: their connections then answer
// through it. For a netif that replaces a removed one of the same address.
void BindListenersToNetifLocked(const ip_addr_t& local, const netif* nif) REQUIRES(kLwipCore);

}  // namespace cv::platstack
