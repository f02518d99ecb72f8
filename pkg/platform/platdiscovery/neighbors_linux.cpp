#include "pkg/platform/platdiscovery/neighbors_linux.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <functional>
#include <memory>

#include "base/errno_text.h"
#include "pkg/platform/platnet/generic_provider.h"
#include "pkg/platform/platnet/netlink_linux.h"

namespace cv::platdiscovery {
namespace {

// Holds the kernel's answer to one request about one entry.
constexpr std::size_t kBufferSize = 8192;

struct MnlSocketCloser {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};

int CallNeighbor(const nlmsghdr* message, void* data) {
  const auto& each = *static_cast<std::function<void(const nlmsghdr*)>*>(data);
  if (each) each(message);
  return MNL_CB_OK;
}

// One acknowledged request: 0, or the errno the kernel (or the socket) reported.
int Request(nlmsghdr* request, std::function<void(const nlmsghdr*)> each) {
  std::unique_ptr<mnl_socket, MnlSocketCloser> socket(
      mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!socket || mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return errno;
  request->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  request->nlmsg_seq = 1;
  if (mnl_socket_sendto(socket.get(), request, request->nlmsg_len) < 0) return errno;
  const unsigned port = mnl_socket_get_portid(socket.get());
  std::array<char, kBufferSize> buffer{};
  for (;;) {
    const ssize_t received = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
    if (received < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    const int ret =
        mnl_cb_run(buffer.data(), static_cast<std::size_t>(received), 1, port, CallNeighbor, &each);
    if (ret == MNL_CB_STOP) return 0;
    if (ret < 0) return errno;
  }
}

nlmsghdr* PutNeighborRequest(char* buffer, std::uint16_t type, int interface_index,
                             const base::Addr& address) {
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = type;
  auto* info = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ndmsg)));
  info->ndm_family = AF_INET;
  info->ndm_ifindex = interface_index;
  const std::array<std::uint8_t, 4> bytes = address.As4();
  mnl_attr_put(request, NDA_DST, bytes.size(), bytes.data());
  return request;
}

}  // namespace

std::optional<Neighbor> ParseNeighborMessage(const nlmsghdr* message, int interface_index) {
  if (message->nlmsg_type != RTM_NEWNEIGH || message->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) {
    return std::nullopt;
  }
  const auto* info = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(message));
  if (info->ndm_family != AF_INET || info->ndm_ifindex != interface_index) return std::nullopt;
  auto attributes = platnet::ParseAttributes(message, sizeof(ndmsg), NDA_MAX);
  const std::vector<std::uint8_t> destination = platnet::AttributeBytes(attributes[NDA_DST]);
  if (destination.size() != 4) return std::nullopt;
  Neighbor entry;
  entry.address = base::AddrFrom4({destination[0], destination[1], destination[2], destination[3]});
  entry.mac = platnet::FormatHardwareAddr(platnet::AttributeBytes(attributes[NDA_LLADDR]));
  entry.usable = (info->ndm_state & (NUD_REACHABLE | NUD_PERMANENT)) != 0 && !entry.mac.empty();
  return entry;
}

base::Result<std::vector<Neighbor>> DumpNeighbors(int interface_index) {
  ndmsg header{};
  header.ndm_family = AF_INET;
  std::vector<Neighbor> entries;
  CV_RETURN_IF_ERROR(platnet::DumpTable(
      RTM_GETNEIGH, &header, sizeof(header), [&] { entries.clear(); },
      [&](const nlmsghdr* message) {
        if (std::optional<Neighbor> entry = ParseNeighborMessage(message, interface_index)) {
          entries.push_back(std::move(*entry));
        }
      }));
  return entries;
}

base::Error DropNeighbor(int interface_index, const base::Addr& address) {
  if (!address.Is4())
    return base::Errorf("drop neighbor {}: not an IPv4 address", address.String());
  std::array<char, kBufferSize> buffer{};
  bool kept = false;
  int err = Request(PutNeighborRequest(buffer.data(), RTM_GETNEIGH, interface_index, address),
                    [&](const nlmsghdr* message) {
                      if (message->nlmsg_type != RTM_NEWNEIGH ||
                          message->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) {
                        return;
                      }
                      const auto* info = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(message));
                      kept = (info->ndm_state & (NUD_PERMANENT | NUD_NOARP)) != 0;
                    });
  if (err == ENOENT || (err == 0 && kept)) return {};
  if (err == 0) {
    buffer.fill(0);
    err = Request(PutNeighborRequest(buffer.data(), RTM_DELNEIGH, interface_index, address), {});
    if (err == 0 || err == ENOENT) return {};
  }
  return base::SystemError("drop neighbor " + address.String(), err);
}

}  // namespace cv::platdiscovery
