// For this package's tests: a local candidate without a socket that records what is sent
// through it (and may answer it), and a host made of one with an optional server-reflexive
// companion that opens and closes with it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/ice/candidate.h"

namespace cv::ice::testing {

class FakeLocalCandidate : public CandidateImpl,
                           public CandidateLocal,
                           public std::enable_shared_from_this<FakeLocalCandidate> {
 public:
  struct SentSTUN {
    stun::Message msg;
    base::AddrPort to;
    stun::ReceiverFn receiver;
  };

  // A host is its own base; pass base for any other type.
  static std::shared_ptr<FakeLocalCandidate> Make(CandidateType type, std::string_view endpoint,
                                                  std::shared_ptr<CandidateLocal> base = {},
                                                  std::string interface_name = "eth0") {
    std::shared_ptr<FakeLocalCandidate> c(
        new FakeLocalCandidate({.type = type,
                                .interface_name = std::move(interface_name),
                                .endpoint = base::MustParseAddrPort(endpoint),
                                .foundation_override = {},
                                .priority_override = 0}));
    if (base) {
      c->SetBase(base);
    } else {
      c->SetBase(c);
    }
    return c;
  }

  // A host lists itself and a companion whose endpoint differs from its own.
  std::vector<CandidateLocalPtr> Candidates() override {
    std::vector<CandidateLocalPtr> list{shared_from_this()};
    std::lock_guard lock(mu);
    if (companion && companion->Endpoint().String() != Endpoint().String()) {
      list.push_back(companion);
    }
    return list;
  }
  // As a host does: the companion opens with it, and closes with it outside the lock.
  void Open() override {
    CandidateLocalPtr with;
    {
      std::lock_guard lock(mu);
      ++opened;
      with = companion;
    }
    if (with) with->Open();
  }
  base::Error Close() override {
    CandidateLocalPtr with;
    std::function<void()> hook;
    base::Error err;
    {
      std::lock_guard lock(mu);
      ++closed;
      with = std::move(companion);
      hook = on_close;
      err = close_error;
    }
    if (hook) hook();
    if (with) with->Close().IgnoreError();  // a companion reports nothing
    return err;
  }
  ConnStatus Status() const override { return ConnStatus(kConnStatusConnected); }
  base::Error SetSTUNServerURLs(std::vector<std::string> urls) override {
    std::lock_guard lock(mu);
    stun_server_urls = std::move(urls);
    return {};
  }
  base::Error RegisterPacketReceiverByRemoteAddr(const base::AddrPort& remote,
                                                 transport::ReceiverRegistration) override {
    std::lock_guard lock(mu);
    if (register_packet_error) return register_packet_error;
    registrations.push_back("+packet " + remote.String());
    return {};
  }
  base::Error RegisterSTUNServerByRemoteAddr(const base::AddrPort& remote,
                                             stun::ReceiverFn) override {
    std::lock_guard lock(mu);
    registrations.push_back("+stun " + remote.String());
    return {};
  }
  base::Error RegisterSTUNServerByUfrag(const std::string& ufrag, stun::ReceiverFn fn) override {
    std::lock_guard lock(mu);
    registrations.push_back("+ufrag " + ufrag);
    ufrag_receivers[ufrag] = std::move(fn);
    return {};
  }
  base::Error UnregisterReceiverByRemoteAddr(const base::AddrPort& remote) override {
    std::lock_guard lock(mu);
    registrations.push_back("-packet " + remote.String());
    return {};
  }
  base::Error UnregisterSTUNServerByRemoteAddr(const base::AddrPort& remote) override {
    std::lock_guard lock(mu);
    registrations.push_back("-stun " + remote.String());
    return {};
  }
  base::Error UnregisterSTUNServerByUfrag(const std::string& ufrag) override {
    std::lock_guard lock(mu);
    registrations.push_back("-ufrag " + ufrag);
    ufrag_receivers.erase(ufrag);
    return {};
  }
  // The binding-request receiver registered under ufrag; none without one.
  stun::ReceiverFn UfragReceiver(const std::string& ufrag) {
    std::lock_guard lock(mu);
    auto it = ufrag_receivers.find(ufrag);
    return it == ufrag_receivers.end() ? nullptr : it->second;
  }
  std::pair<std::size_t, base::Error> WriteBatchTo(
      std::span<const std::span<const std::uint8_t>> bufs, const base::AddrPort&) override {
    return {bufs.size(), {}};
  }
  base::Result<std::size_t> WriteTo(std::span<const std::uint8_t> bytes,
                                    const base::AddrPort&) override {
    return bytes.size();
  }
  base::Error WriteSTUNTo(const stun::Message& message, const base::AddrPort& to,
                          stun::ReceiverFn receiver) override {
    std::function<void(const SentSTUN&)> hook;
    SentSTUN copy{message, to, std::move(receiver)};
    {
      std::lock_guard lock(mu);
      sent.push_back(copy);
      hook = on_stun;
    }
    if (hook) hook(copy);
    return {};
  }

  using CandidateImpl::SetEndpoint;

  std::mutex mu;
  CandidateLocalPtr companion;
  std::vector<SentSTUN> sent;
  std::vector<std::string> stun_server_urls;
  // "+stun ep", "+packet ep", "-stun ep", "-packet ep", "+ufrag u", "-ufrag u"
  std::vector<std::string> registrations;
  std::map<std::string, stun::ReceiverFn> ufrag_receivers;
  base::Error register_packet_error;
  std::function<void()> on_close;
  std::function<void(const SentSTUN&)> on_stun;  // after the message is recorded
  base::Error close_error;
  int opened = 0;
  int closed = 0;

 private:
  explicit FakeLocalCandidate(Config config) : CandidateImpl(std::move(config)) {}
};

}  // namespace cv::ice::testing
