#include "pkg/ice/candidate_host.h"

#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/errno_text.h"
#include "base/mutex.h"
#include "pkg/ice/udp_net_conn.h"

namespace cv::ice {
namespace {

// Ties the socket's unicast traffic to the interface, whatever the routing table prefers.
base::Error DeviceBind(int fd, const std::string& name, const std::string& address) {
  const unsigned index = if_nametoindex(name.c_str());
  if (index == 0) {
    return base::Errorf("resolve interface {}: {}", name,
                        base::SystemError("if_nametoindex", errno));
  }
  // Linux reads the index of both options in network byte order.
  const std::uint32_t value = htonl(index);
  const int rc = BindAddressIsIPv6(address)
                     ? setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &value, sizeof(value))
                     : setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &value, sizeof(value));
  if (rc != 0) {
    return base::Errorf("bind socket to device {}: {}", name,
                        base::SystemError("setsockopt", errno));
  }
  return {};
}

base::Result<int> ListenUDP(const std::string& interface_name, const base::AddrPort& address) {
  CV_ASSIGN_OR_RETURN(base::SockAddr sa, base::ToSockAddr(address));
  const int fd = socket(sa.get()->sa_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::SystemError("socket", errno);
  base::Error err;
  if (!interface_name.empty()) err = DeviceBind(fd, interface_name, address.String());
  if (!err && bind(fd, sa.get(), sa.length) != 0) err = base::SystemError("bind", errno);
  if (err) {
    close(fd);
    return err;
  }
  return fd;
}

base::Result<base::AddrPort> LocalAddress(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof(storage);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return base::SystemError("getsockname", errno);
  }
  CV_ASSIGN_OR_RETURN(base::AddrPort local,
                      base::FromSockAddr(reinterpret_cast<const sockaddr*>(&storage), length));
  return local;
}

}  // namespace

bool BindAddressIsIPv6(std::string_view address) {
  auto with_port = base::ParseAddrPort(address);
  auto ip = with_port.ok() ? base::Result<base::Addr>(with_port->Addr()) : base::ParseAddr(address);
  if (!ip.ok() || !ip->Zone().empty()) return false;
  return !ip->Is4() && !ip->Is4In6();
}

CandidateLocalHost::CandidateLocalHost(std::string interface_name, base::AddrPort local,
                                       std::shared_ptr<MuxDefault> mux, logging::Logger log,
                                       std::vector<std::string> urls)
    : CandidateImpl({.type = kCandidateTypeHost,
                     .interface_name = std::move(interface_name),
                     .endpoint = std::move(local),
                     .foundation_override = {},
                     .priority_override = 0}),
      mux_(std::move(mux)),
      log_(std::move(log)),
      stun_server_urls_(std::move(urls)) {}

base::Result<std::shared_ptr<CandidateLocalHost>> CandidateLocalHost::New(Options options) {
  const std::string text = options.address.String();
  auto fd = ListenUDP(options.interface_name, options.address);
  if (!fd.ok()) return base::Errorf("cannot listen to {}: {}", text, fd.error());
  auto local = LocalAddress(*fd);
  if (!local.ok()) {
    close(*fd);
    return base::Errorf("cannot listen to {}: {}", text, local.error());
  }
  logging::Logger log =
      options.logger ? *options.logger : logging::NewInstanceLogger("Direct", local->String());
  log.Debugf("Listening on {}", local->String());

  // From here the connection owns the socket.
  auto conn = NewUDPNetConn(*fd, log);
  if (!conn.ok()) {
    close(*fd);
    return conn.error();
  }
  const stun::Timing timing = options.timing.value_or(stun::DefaultTiming);
  auto mux = MuxDefault::New(*conn, options.tunnel_mtu, timing, log, options.runtime.strand);
  if (!mux.ok()) {
    (*conn)->Close().IgnoreError();  // the creation error is what the caller needs
    return mux.error();
  }
  std::shared_ptr<CandidateLocalHost> host(
      new CandidateLocalHost(options.interface_name, *local, *mux, log, options.stun_server_urls));
  host->SetBase(host);
  if (local->Addr().Is4() || local->Addr().Is4In6()) {
    host->srflx_ = CandidateLocalSrflx::New(host, options.stun_server_urls, timing, std::nullopt,
                                            std::move(options.observer), options.runtime);
  }
  return host;
}

std::vector<CandidateLocalPtr> CandidateLocalHost::Candidates() {
  std::vector<CandidateLocalPtr> list{shared_from_this()};
  if (auto srflx = this->srflx(); srflx && srflx->Endpoint().String() != Endpoint().String()) {
    list.push_back(std::move(srflx));
  }
  return list;
}

std::shared_ptr<CandidateLocalSrflx> CandidateLocalHost::srflx() const {
  base::MutexLock lock(mu_);
  return srflx_;
}

void CandidateLocalHost::Open() {
  log_.Debug("Opening local host");
  if (auto srflx = this->srflx()) srflx->Open();
}

base::Error CandidateLocalHost::Close() {
  log_.Debug("Closing local host");
  std::shared_ptr<CandidateLocalSrflx> srflx;
  {
    base::MutexLock lock(mu_);
    srflx = std::move(srflx_);
  }
  if (srflx) srflx->Close().IgnoreError();  // it reports nothing
  base::Error err = mux_->Close();
  log_.Debug("Closed local host");
  return err;
}

base::Error CandidateLocalHost::SetSTUNServerURLs(std::vector<std::string> urls) {
  std::shared_ptr<CandidateLocalSrflx> srflx;
  {
    base::MutexLock lock(mu_);
    stun_server_urls_ = urls;
    srflx = srflx_;
  }
  if (srflx) return srflx->SetSTUNServerURLs(std::move(urls));
  return {};
}

}  // namespace cv::ice
