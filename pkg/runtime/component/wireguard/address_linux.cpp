#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "base/errno_text.h"
#include "pkg/runtime/component/wireguard/address.h"

namespace cv::component::wireguard {
namespace {

struct MnlCloser {
  void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlCloser>;

base::Error NetlinkFailure(int err) { return base::Errorf("netlink: {}", base::ErrnoText(err)); }

base::Result<MnlSocket> OpenNetlink() {
  MnlSocket socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!socket) return NetlinkFailure(errno);
  if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return NetlinkFailure(errno);
  return socket;
}

// Sends request and runs cb over every answer until the kernel's final message.
base::Error Exchange(mnl_socket* socket, nlmsghdr* request, mnl_cb_t cb, void* data) {
  if (mnl_socket_sendto(socket, request, request->nlmsg_len) < 0) return NetlinkFailure(errno);
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  const unsigned port = mnl_socket_get_portid(socket);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return NetlinkFailure(errno);
    }
    const int result =
        mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), request->nlmsg_seq, port, cb, data);
    if (result == MNL_CB_ERROR) return NetlinkFailure(errno);
    if (result == MNL_CB_STOP) return {};
  }
}

struct AdapterAddress {
  int family = 0;
  unsigned char prefix_len = 0;
  std::vector<std::uint8_t> local;
};

struct DumpTarget {
  unsigned index = 0;
  std::vector<AdapterAddress> found;
};

int KeepAddressAttribute(const nlattr* attr, void* data) {
  auto* address = static_cast<AdapterAddress*>(data);
  const int type = mnl_attr_get_type(attr);
  // IFA_LOCAL names the address itself; IFA_ADDRESS is the peer's on point-to-point links.
  if (type == IFA_LOCAL || (type == IFA_ADDRESS && address->local.empty())) {
    const auto* bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr));
    address->local.assign(bytes, bytes + mnl_attr_get_payload_len(attr));
  }
  return MNL_CB_OK;
}

int CollectAddress(const nlmsghdr* message, void* data) {
  auto* target = static_cast<DumpTarget*>(data);
  const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
  if (info->ifa_index != target->index) return MNL_CB_OK;
  AdapterAddress address{info->ifa_family, info->ifa_prefixlen, {}};
  mnl_attr_parse(message, sizeof(ifaddrmsg), KeepAddressAttribute, &address);
  if (!address.local.empty()) target->found.push_back(std::move(address));
  return MNL_CB_OK;
}

nlmsghdr* AddressRequest(std::vector<char>& buffer, std::uint16_t type, std::uint16_t flags,
                         int family, unsigned char prefix_len, unsigned index) {
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
  request->nlmsg_type = type;
  request->nlmsg_flags = NLM_F_REQUEST | flags;
  request->nlmsg_seq = static_cast<std::uint32_t>(std::time(nullptr));
  auto* info = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
  std::memset(info, 0, sizeof(ifaddrmsg));
  info->ifa_family = static_cast<unsigned char>(family);
  info->ifa_prefixlen = prefix_len;
  info->ifa_index = index;
  return request;
}

}  // namespace

base::Error SetAdapterAddress(std::uint64_t luid, const base::Prefix& prefix) {
  const auto index = static_cast<unsigned>(luid);
  CV_ASSIGN_OR_RETURN(MnlSocket socket, OpenNetlink());
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  DumpTarget target{index, {}};
  for (int family : {AF_INET, AF_INET6}) {
    nlmsghdr* dump = AddressRequest(buffer, RTM_GETADDR, NLM_F_DUMP, family, 0, 0);
    CV_RETURN_IF_ERROR(Exchange(socket.get(), dump, CollectAddress, &target));
  }
  for (const AdapterAddress& old : target.found) {
    nlmsghdr* request =
        AddressRequest(buffer, RTM_DELADDR, NLM_F_ACK, old.family, old.prefix_len, index);
    mnl_attr_put(request, IFA_LOCAL, old.local.size(), old.local.data());
    Exchange(socket.get(), request, nullptr, nullptr).IgnoreError();  // single failures ignored
  }
  const base::Addr& addr = prefix.Addr();
  const std::vector<std::uint8_t> bytes = addr.AsSlice();
  nlmsghdr* add = AddressRequest(buffer, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK,
                                 addr.Is4() ? AF_INET : AF_INET6,
                                 static_cast<unsigned char>(prefix.Bits()), index);
  mnl_attr_put(add, IFA_LOCAL, bytes.size(), bytes.data());
  mnl_attr_put(add, IFA_ADDRESS, bytes.size(), bytes.data());
  ifa_cacheinfo lifetimes{};
  lifetimes.ifa_valid = 0xffffffff;
  lifetimes.ifa_prefered = 0xffffffff;
  mnl_attr_put(add, IFA_CACHEINFO, sizeof(lifetimes), &lifetimes);
  return Exchange(socket.get(), add, nullptr, nullptr);
}

}  // namespace cv::component::wireguard
