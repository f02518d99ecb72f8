#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "base/strings.h"
#include "pkg/platform/platrt/route_applier.h"

namespace cv::platrt {
namespace {

using base::ErrnoText;

base::Error NetlinkError(int err) {
  if (err == EEXIST) return base::Errorf("{}", ErrRouteExists);
  if (err == ESRCH) return base::Errorf("{}", ErrRouteNotFound);
  return base::Errorf("netlink: {}", ErrnoText(err));
}

struct SocketCloser {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};

// One request and its acknowledgement.
base::Error Exchange(nlmsghdr* request) {
  std::unique_ptr<mnl_socket, SocketCloser> socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!socket) return base::Errorf("netlink: {}", ErrnoText(errno));
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
    return base::Errorf("netlink: {}", ErrnoText(errno));
  }
  if (mnl_socket_sendto(socket.get(), request, request->nlmsg_len) < 0) {
    return base::Errorf("netlink: {}", ErrnoText(errno));
  }
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  const unsigned port = mnl_socket_get_portid(socket.get());
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("netlink: {}", ErrnoText(errno));
    }
    const int result = mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), request->nlmsg_seq,
                                  port, nullptr, nullptr);
    if (result == MNL_CB_ERROR) return NetlinkError(errno);
    if (result == MNL_CB_STOP) return {};
  }
}

class NetlinkRouteHandle : public RouteHandle {
 public:
  NetlinkRouteHandle(unsigned index, bool resolves_neighbours)
      : index_(index), resolves_neighbours_(resolves_neighbours) {}

  base::Error AddRoute(const base::Prefix& destination, const base::Addr& next_hop,
                       std::uint32_t metric) override {
    return Request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, destination, next_hop, metric);
  }

  base::Error DeleteRoute(const base::Prefix& destination, const base::Addr& next_hop,
                          std::uint32_t metric) override {
    return Request(RTM_DELROUTE, 0, destination, next_hop, metric);
  }

 private:
  base::Error Request(std::uint16_t type, std::uint16_t flags, const base::Prefix& destination,
                      const base::Addr& next_hop, std::uint32_t metric) const {
    const base::Addr& address = destination.Addr();
    const bool via = !next_hop.IsUnspecified();
    if (via && next_hop.BitLen() != address.BitLen()) {
      return base::Errorf("next hop {} is not of the family of {}", next_hop, destination);
    }
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
    header->nlmsg_type = type;
    header->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
    header->nlmsg_seq = static_cast<std::uint32_t>(std::time(nullptr));

    auto* message = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
    message->rtm_family = address.Is4() ? AF_INET : AF_INET6;
    message->rtm_dst_len = static_cast<unsigned char>(destination.Bits());
    message->rtm_table = RT_TABLE_MAIN;
    message->rtm_type = RTN_UNICAST;
    if (type == RTM_NEWROUTE) {
      message->rtm_protocol = RTPROT_STATIC;
      message->rtm_scope = via ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
      // Without neighbour resolution (a tunnel) the next hop only names the peer: the kernel
      // need not find it on a connected subnet.
      if (via && !resolves_neighbours_) message->rtm_flags |= RTNH_F_ONLINK;
    } else {
      message->rtm_scope = RT_SCOPE_NOWHERE;  // any scope
    }

    const std::vector<std::uint8_t> dst = address.AsSlice();
    mnl_attr_put(header, RTA_DST, dst.size(), dst.data());
    mnl_attr_put_u32(header, RTA_OIF, index_);
    mnl_attr_put_u32(header, RTA_PRIORITY, metric);
    if (via) {
      const std::vector<std::uint8_t> gateway = next_hop.AsSlice();
      mnl_attr_put(header, RTA_GATEWAY, gateway.size(), gateway.data());
    }
    return Exchange(header);
  }

  const unsigned index_;
  const bool resolves_neighbours_;
};

// Whether the interface resolves its neighbours (no IFF_NOARP, as tunnels have).
bool ResolvesNeighbours(const std::string& name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  ifreq request{};
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const bool known = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  ::close(fd);
  return !known || (request.ifr_flags & IFF_NOARP) == 0;
}

}  // namespace

base::Result<std::unique_ptr<RouteHandle>> ResolveRouteHandle(const std::string& name) {
  const unsigned index = name.size() < IFNAMSIZ ? ::if_nametoindex(name.c_str()) : 0;
  if (index == 0) return base::Errorf("interface {} does not exist", base::Quote(name));
  return std::unique_ptr<RouteHandle>(
      std::make_unique<NetlinkRouteHandle>(index, ResolvesNeighbours(name)));
}

}  // namespace cv::platrt
