// For lab tests and benches: two ICE connections that check each other over real sockets, on two
// addresses of one namespace's lo (not loopback addresses: those are never a remote candidate).
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "logging/logger.h"
#include "pkg/ice/candidate_host.h"
#include "pkg/ice/conn_default.h"
#include "pkg/ice/sock.h"
#include "tests/lab/netns.h"

namespace cv::ice::testing {

class ConnLabPair {
 public:
  // A controlling connection a and a controlled b, started and given each other's host
  // candidate.
  static base::Result<std::unique_ptr<ConnLabPair>> Start(std::string_view label) {
    std::unique_ptr<ConnLabPair> pair(new ConnLabPair());
    CV_ASSIGN_OR_RETURN(pair->ns_, lab::Netns::Create(label));
    if (base::Error err = pair->ns_->IpBatch(
            {"link set lo up", "addr add 10.77.0.1/32 dev lo", "addr add 10.77.0.2/32 dev lo"});
        err) {
      return err;
    }
    base::Error made;
    if (base::Error err = pair->ns_->Run([&] {
          auto a = Host("10.77.0.1:0");
          auto b = Host("10.77.0.2:0");
          if (!a.ok()) made = a.error();
          if (!b.ok()) made = b.error();
          if (!made) {
            pair->host_a_ = *a;
            pair->host_b_ = *b;
          }
        });
        err) {
      return err;
    }
    if (made) return made;
    pair->host_a_->Open();
    pair->host_b_->Open();
    pair->sock_ = Sock::New("a", std::nullopt);
    pair->a_ = pair->Dial("b", "a", ICEAgentRole::kControlling, 10, {});
    pair->b_ = pair->Dial("a", "b", ICEAgentRole::kControlled, 9,
                          [p = pair.get()](std::span<transport::RoutedPacket> packets) {
                            p->delivered_b_.fetch_add(packets.size());
                            return base::Error();
                          });
    pair->a_->PostEvent({ConnEventType::kAddLocalCandidate, pair->host_a_});
    pair->b_->PostEvent({ConnEventType::kAddLocalCandidate, pair->host_b_});
    pair->a_->Start(Auth("a", "b", ICEAgentRole::kControlling, 10));
    pair->b_->Start(Auth("b", "a", ICEAgentRole::kControlled, 9));
    pair->a_->AddRemoteCandidate(RemoteOf(*pair->host_b_));
    pair->b_->AddRemoteCandidate(RemoteOf(*pair->host_a_));
    return pair;
  }

  ~ConnLabPair() {
    if (a_) a_->Close().IgnoreError();  // never fails
    if (b_) b_->Close().IgnoreError();
    if (host_a_) host_a_->Close().IgnoreError();  // the namespace goes anyway
    if (host_b_) host_b_->Close().IgnoreError();
  }

  // Both connections "Up", or false after the bound (lab timers give 1 to 3 s).
  bool WaitUp(std::chrono::seconds bound = std::chrono::seconds(10)) const {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (a_->State() != "Up" || b_->State() != "Up") {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  ConnDefault& a() const { return *a_; }
  ConnDefault& b() const { return *b_; }
  CandidateLocalHost& host_a() const { return *host_a_; }
  CandidateLocalHost& host_b() const { return *host_b_; }
  std::size_t DeliveredToB() const { return delivered_b_.load(); }

 private:
  ConnLabPair() = default;

  static base::Result<std::shared_ptr<CandidateLocalHost>> Host(std::string_view address) {
    return CandidateLocalHost::New({.interface_name = "",
                                    .address = base::MustParseAddrPort(address),
                                    .stun_server_urls = {},
                                    .tunnel_mtu = 1420,
                                    .timing = std::nullopt,
                                    .logger = logging::NoLogger(),
                                    .observer = {},
                                    .runtime = {}});
  }
  static AuthConfig Auth(std::string_view self, std::string_view peer, ICEAgentRole role,
                         std::uint64_t tie_breaker) {
    AuthConfig auth;
    auth.local_serial = std::string(self);
    auth.peer_serial = std::string(peer);
    auth.local_ufrag = fmt::format("ufrag-{}", self);
    auth.local_password = fmt::format("password-{}", self);
    auth.peer_ufrag = fmt::format("ufrag-{}", peer);
    auth.peer_password = fmt::format("password-{}", peer);
    auth.local_role = role;
    auth.local_tie_breaker = tie_breaker;
    auth.peer_tie_breaker = tie_breaker == 10 ? 9 : 10;
    return auth;
  }
  static std::shared_ptr<Candidate> RemoteOf(const Candidate& local) {
    return std::make_shared<CandidateImpl>(CandidateImpl::Config{.type = kCandidateTypeHost,
                                                                 .interface_name = {},
                                                                 .endpoint = local.Endpoint(),
                                                                 .foundation_override = {},
                                                                 .priority_override = 0});
  }
  std::shared_ptr<ConnDefault> Dial(std::string_view peer, std::string_view self, ICEAgentRole role,
                                    std::uint64_t tie_breaker,
                                    transport::PacketBatchReceiver receiver) {
    return NewConn({.name = std::string(peer),
                    .auth = Auth(self, peer, role, tie_breaker),
                    .packet_receiver = std::move(receiver)},
                   *sock_);
  }

  std::unique_ptr<lab::Netns> ns_;
  std::shared_ptr<Sock> sock_;
  std::shared_ptr<CandidateLocalHost> host_a_;
  std::shared_ptr<CandidateLocalHost> host_b_;
  std::shared_ptr<ConnDefault> a_;
  std::shared_ptr<ConnDefault> b_;
  std::atomic<std::size_t> delivered_b_{0};
};

}  // namespace cv::ice::testing
