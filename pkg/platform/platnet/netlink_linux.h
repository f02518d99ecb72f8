// A small rtnetlink client over libmnl: dumps of the link, address, route and neighbour tables,
// single requests, and sockets subscribed to change groups.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "base/result.h"

struct mnl_socket;
struct nlattr;

namespace cv::platnet {

class NetlinkSocket {
 public:
  // A NETLINK_ROUTE socket, joined to the legacy multicast groups given (0: none).
  static base::Result<NetlinkSocket> Open(unsigned groups = 0);
  NetlinkSocket(NetlinkSocket&& other) noexcept;
  NetlinkSocket& operator=(NetlinkSocket&&) = delete;
  ~NetlinkSocket();

  int fd() const;

  // Sends request (header and payload filled in; flags, sequence and port set here) and calls
  // each for every message of the reply until its end. A dump that the kernel interrupted
  // because the table changed fails with ErrDumpInterrupted.
  base::Error Exchange(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& each);

 private:
  explicit NetlinkSocket(mnl_socket* socket) : socket_(socket) {}

  mnl_socket* socket_ = nullptr;
  unsigned sequence_ = 0;
};

extern const base::Error ErrDumpInterrupted;

// The attributes of a message after its family header, indexed by type (nullptr when absent);
// types above max_type are ignored.
std::vector<const nlattr*> ParseAttributes(const nlmsghdr* message, std::size_t header_size,
                                           std::uint16_t max_type);
// The same for a nested attribute area.
std::vector<const nlattr*> ParseAttributePayload(const void* payload, std::size_t length,
                                                 std::uint16_t max_type);

// The bytes of an attribute; empty for nullptr.
std::vector<std::uint8_t> AttributeBytes(const nlattr* attribute);

// Dumps one table: type is RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE or RTM_GETNEIGH and header
// the zeroed family header to send (its family selects what is dumped). Restarts a dump that
// the kernel interrupted, calling restart before each new attempt.
base::Error DumpTable(std::uint16_t type, const void* header, std::size_t header_size,
                      const std::function<void()>& restart,
                      const std::function<void(const nlmsghdr*)>& each);

}  // namespace cv::platnet
