#include "pkg/platform/platnet/netlink_linux.h"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <string.h>

#include <cstring>
#include <utility>

namespace cv::platnet {

const base::Error ErrDumpInterrupted = base::Error::New("netlink dump interrupted");

namespace {

// Large enough for the biggest message batch the kernel sends in one read of a dump.
constexpr std::size_t kReceiveBufferSize = 32768;

base::Error SystemError(std::string_view what) {
  return base::Errorf("netlink {}: {}", what, strerror(errno));
}

struct ParseTarget {
  std::vector<const nlattr*>* attributes;
  std::uint16_t max_type;
};

int StoreAttribute(const nlattr* attribute, void* data) {
  auto* target = static_cast<ParseTarget*>(data);
  const std::uint16_t type = mnl_attr_get_type(attribute);
  if (type <= target->max_type) (*target->attributes)[type] = attribute;
  return MNL_CB_OK;
}

int CallEach(const nlmsghdr* message, void* data) {
  (*static_cast<const std::function<void(const nlmsghdr*)>*>(data))(message);
  return MNL_CB_OK;
}

}  // namespace

base::Result<NetlinkSocket> NetlinkSocket::Open(unsigned groups) {
  mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (socket == nullptr) return SystemError("open");
  NetlinkSocket result(socket);
  if (mnl_socket_bind(socket, groups, MNL_SOCKET_AUTOPID) < 0) return SystemError("bind");
  return result;
}

NetlinkSocket::NetlinkSocket(NetlinkSocket&& other) noexcept
    : socket_(std::exchange(other.socket_, nullptr)), sequence_(other.sequence_) {}

NetlinkSocket::~NetlinkSocket() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

int NetlinkSocket::fd() const { return mnl_socket_get_fd(socket_); }

base::Error NetlinkSocket::Exchange(nlmsghdr* request,
                                    const std::function<void(const nlmsghdr*)>& each) {
  const unsigned sequence = ++sequence_;
  // A single request asks for an acknowledgement, so its reply has an end like a dump's.
  request->nlmsg_flags |= NLM_F_REQUEST;
  if ((request->nlmsg_flags & NLM_F_DUMP) == 0) request->nlmsg_flags |= NLM_F_ACK;
  request->nlmsg_seq = sequence;
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) return SystemError("send");

  const unsigned port = mnl_socket_get_portid(socket_);
  std::vector<char> buffer(kReceiveBufferSize);
  for (;;) {
    const ssize_t received = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (received < 0) {
      if (errno == EINTR) continue;
      return SystemError("receive");
    }
    const int ret = mnl_cb_run(buffer.data(), static_cast<std::size_t>(received), sequence, port,
                               CallEach, const_cast<std::function<void(const nlmsghdr*)>*>(&each));
    if (ret == MNL_CB_STOP) return {};
    if (ret < 0) {
      if (errno == EINTR) return ErrDumpInterrupted;
      return SystemError("request");
    }
  }
}

std::vector<const nlattr*> ParseAttributes(const nlmsghdr* message, std::size_t header_size,
                                           std::uint16_t max_type) {
  std::vector<const nlattr*> attributes(max_type + 1u, nullptr);
  ParseTarget target{&attributes, max_type};
  mnl_attr_parse(message, static_cast<unsigned>(header_size), StoreAttribute, &target);
  return attributes;
}

std::vector<const nlattr*> ParseAttributePayload(const void* payload, std::size_t length,
                                                 std::uint16_t max_type) {
  std::vector<const nlattr*> attributes(max_type + 1u, nullptr);
  ParseTarget target{&attributes, max_type};
  mnl_attr_parse_payload(payload, length, StoreAttribute, &target);
  return attributes;
}

std::vector<std::uint8_t> AttributeBytes(const nlattr* attribute) {
  if (attribute == nullptr) return {};
  const auto* data = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attribute));
  return std::vector<std::uint8_t>(data, data + mnl_attr_get_payload_len(attribute));
}

base::Error DumpTable(std::uint16_t type, const void* header, std::size_t header_size,
                      const std::function<void()>& restart,
                      const std::function<void(const nlmsghdr*)>& each) {
  CV_ASSIGN_OR_RETURN(NetlinkSocket socket, NetlinkSocket::Open());
  // A table that keeps changing under the dump is retried a few times, then reported.
  constexpr int kAttempts = 5;
  base::Error error;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = type;
    request->nlmsg_flags = NLM_F_DUMP;
    std::memcpy(mnl_nlmsg_put_extra_header(request, header_size), header, header_size);
    if (attempt > 0) restart();
    error = socket.Exchange(request, each);
    if (!error.Is(ErrDumpInterrupted)) return error;
  }
  return error;
}

}  // namespace cv::platnet
