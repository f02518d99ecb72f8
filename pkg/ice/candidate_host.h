// CandidateLocalHost: one overlay UDP socket on one interface address, tied to its interface,
// with its demultiplexer and, for IPv4, its server-reflexive companion, which it is the base of.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/netip.h"
#include "base/result.h"
#include "logging/logger.h"
#include "pkg/ice/candidate.h"
#include "pkg/ice/candidate_srflx.h"
#include "pkg/ice/mux.h"
#include "pkg/stun/timing.h"

namespace cv::ice {

class CandidateLocalHost final : public CandidateImpl,
                                 public CandidateLocal,
                                 public std::enable_shared_from_this<CandidateLocalHost> {
 public:
  struct Options {
    std::string interface_name;  // empty: the socket is not tied to an interface
    base::AddrPort address;      // interface address and overlay port
    std::vector<std::string> stun_server_urls;
    int tunnel_mtu = 0;
    std::optional<stun::Timing> timing;     // none: the default timing
    std::optional<logging::Logger> logger;  // none: "Direct" with the local address
    CandidateLocalObserverFn observer;
    CandidateRuntime runtime;
  };
  // Opens the socket, bound to the interface before the address; errors "cannot listen to %s:
  // %s" (interface look-up and socket option failures inside), or the demultiplexer's.
  static base::Result<std::shared_ptr<CandidateLocalHost>> New(Options options);
  CandidateLocalHost(const CandidateLocalHost&) = delete;
  CandidateLocalHost& operator=(const CandidateLocalHost&) = delete;

  // The host, then its server-reflexive candidate once that has an endpoint of its own.
  std::vector<CandidateLocalPtr> Candidates() override;
  void Open() override;
  // Closes the server-reflexive candidate (waiting for its task), then the socket.
  base::Error Close() override;
  ConnStatus Status() const override { return ConnStatus(kConnStatusConnected); }
  base::Error SetSTUNServerURLs(std::vector<std::string> urls) override;
  void SetReadHost(std::shared_ptr<transport::ReadHost> host) override {
    mux_->SetReadHost(std::move(host));
  }

  base::Error RegisterPacketReceiverByRemoteAddr(
      const base::AddrPort& remote, transport::ReceiverRegistration registration) override {
    return mux_->RegisterPacketReceiverByRemoteAddr(remote, std::move(registration));
  }
  base::Error RegisterSTUNServerByRemoteAddr(const base::AddrPort& remote,
                                             stun::ReceiverFn fn) override {
    return mux_->RegisterSTUNServerByRemoteAddr(remote, std::move(fn));
  }
  base::Error RegisterSTUNServerByUfrag(const std::string& ufrag, stun::ReceiverFn fn) override {
    return mux_->RegisterSTUNServerByUfrag(ufrag, std::move(fn));
  }
  base::Error UnregisterReceiverByRemoteAddr(const base::AddrPort& remote) override {
    return mux_->UnregisterReceiverByRemoteAddr(remote);
  }
  base::Error UnregisterSTUNServerByRemoteAddr(const base::AddrPort& remote) override {
    return mux_->UnregisterSTUNServerByRemoteAddr(remote);
  }
  base::Error UnregisterSTUNServerByUfrag(const std::string& ufrag) override {
    return mux_->UnregisterSTUNServerByUfrag(ufrag);
  }
  std::pair<std::size_t, base::Error> WriteBatchTo(
      std::span<const std::span<const std::uint8_t>> bufs, const base::AddrPort& to) override {
    return mux_->WriteBatchTo(bufs, to);
  }
  base::Result<std::size_t> WriteTo(std::span<const std::uint8_t> bytes,
                                    const base::AddrPort& to) override {
    return mux_->WriteTo(bytes, to);
  }
  base::Error WriteSTUNTo(const stun::Message& message, const base::AddrPort& to,
                          stun::ReceiverFn receiver) override {
    return mux_->WriteSTUNTo(message, to, std::move(receiver));
  }

  MuxDefault& mux() { return *mux_; }
  // The companion of an IPv4 host; none for IPv6 and after Close.
  std::shared_ptr<CandidateLocalSrflx> srflx() const;

 private:
  CandidateLocalHost(std::string interface_name, base::AddrPort local,
                     std::shared_ptr<MuxDefault> mux, logging::Logger log,
                     std::vector<std::string> urls);

  std::shared_ptr<MuxDefault> mux_;
  logging::Logger log_;
  mutable base::Mutex mu_;  // guards the fields below
  std::vector<std::string> stun_server_urls_ GUARDED_BY(mu_);
  std::shared_ptr<CandidateLocalSrflx> srflx_;
};

// Whether the address of a bind text ("host:port", "[v6]:port" or a bare host) is IPv6 other
// than IPv4-mapped; false for names and zoned addresses.
bool BindAddressIsIPv6(std::string_view address);

}  // namespace cv::ice
