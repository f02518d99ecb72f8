// The ICE candidate model shared by the ICE agent, the signaling service and the data path:
// candidate types with their priorities and foundations, the local candidates that own a way
// to send, and the notices of local candidates that come and go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "base/result.h"
#include "pkg/stun/binding.h"
#include "pkg/transport/read_host.h"
#include "pkg/transport/receiver.h"

namespace cv::ice {

using CandidateType = std::uint8_t;
inline constexpr CandidateType kCandidateTypeHost = 1;
inline constexpr CandidateType kCandidateTypeServerReflexive = 2;
inline constexpr CandidateType kCandidateTypePeerReflexive = 3;
inline constexpr CandidateType kCandidateTypeRelay = 4;

// "host", "srflx", "prflx", "relay"; "unknown" for any other value.
std::string_view CandidateTypeString(CandidateType type);
// 126, 100, 110, 0; 0 for any other value.
std::uint32_t CandidateTypePreference(CandidateType type);

// "connected" or "disconnected".
using ConnStatus = std::string;
inline constexpr std::string_view kConnStatusConnected = "connected";
inline constexpr std::string_view kConnStatusDisconnected = "disconnected";

class CandidateLocal;

class Candidate {
 public:
  virtual ~Candidate() = default;
  // The local candidate this one sends from; none for remote candidates.
  virtual std::shared_ptr<CandidateLocal> Base() const = 0;
  virtual base::AddrPort Endpoint() const = 0;
  virtual bool Equal(const Candidate& other) const = 0;
  virtual std::string Foundation() const = 0;
  virtual std::string InterfaceName() const = 0;
  virtual bool IsRedundant(const Candidate& other) const = 0;
  virtual std::uint32_t Priority() const = 0;
  virtual std::uint32_t PriorityAsType(CandidateType type) const = 0;
  virtual base::AddrPort RelatedEndpoint() const = 0;
  virtual std::string String() const = 0;
  virtual CandidateType Type() const = 0;
};

// A candidate that owns a way to send: a host candidate's socket, or its base's.
class CandidateLocal : public virtual Candidate, public stun::Writer {
 public:
  // This candidate and the candidates it announces along with it.
  virtual std::vector<std::shared_ptr<CandidateLocal>> Candidates() = 0;
  virtual void Open() = 0;
  // Waits for the candidate's tasks; never from an executor thread.
  virtual base::Error Close() = 0;
  virtual ConnStatus Status() const = 0;
  virtual base::Error SetSTUNServerURLs(std::vector<std::string> urls) = 0;
  // Lets host read the candidate's socket (none: its own reader reads again). Candidates
  // without a socket of their own ignore it.
  virtual void SetReadHost(std::shared_ptr<transport::ReadHost> /*host*/) {}

  virtual base::Error RegisterPacketReceiverByRemoteAddr(
      const base::AddrPort& remote, transport::ReceiverRegistration registration) = 0;
  virtual base::Error RegisterSTUNServerByRemoteAddr(const base::AddrPort& remote,
                                                     stun::ReceiverFn fn) = 0;
  virtual base::Error RegisterSTUNServerByUfrag(const std::string& ufrag, stun::ReceiverFn fn) = 0;
  virtual base::Error UnregisterReceiverByRemoteAddr(const base::AddrPort& remote) = 0;
  virtual base::Error UnregisterSTUNServerByRemoteAddr(const base::AddrPort& remote) = 0;
  virtual base::Error UnregisterSTUNServerByUfrag(const std::string& ufrag) = 0;

  // Datagrams sent until the first failure, and that failure.
  virtual std::pair<std::size_t, base::Error> WriteBatchTo(
      std::span<const std::span<const std::uint8_t>> bufs, const base::AddrPort& to) = 0;
  virtual base::Result<std::size_t> WriteTo(std::span<const std::uint8_t> bytes,
                                            const base::AddrPort& to) = 0;
};

using CandidateLocalPtr = std::shared_ptr<CandidateLocal>;

// Told by a server-reflexive candidate that it became usable (added) or stopped being usable
// (removed); exactly one of the two is given.
using CandidateLocalObserverFn =
    std::function<void(const CandidateLocalPtr& base, const CandidateLocalPtr& added,
                       const CandidateLocalPtr& removed)>;

// The record every candidate is made of; remote candidates are plain CandidateImpl values.
class CandidateImpl : public virtual Candidate {
 public:
  struct Config {
    CandidateType type = kCandidateTypeHost;
    std::string interface_name;
    base::AddrPort endpoint;
    std::string foundation_override;      // empty: computed
    std::uint32_t priority_override = 0;  // 0: computed
  };
  explicit CandidateImpl(Config config);

  std::shared_ptr<CandidateLocal> Base() const override { return base_.lock(); }
  base::AddrPort Endpoint() const override;
  bool Equal(const Candidate& other) const override;
  std::string Foundation() const override;
  std::string InterfaceName() const override { return interface_name_; }
  bool IsRedundant(const Candidate& other) const override;
  std::uint32_t Priority() const override { return PriorityAsType(type_); }
  std::uint32_t PriorityAsType(CandidateType type) const override;
  base::AddrPort RelatedEndpoint() const override;
  std::string String() const override;
  CandidateType Type() const override { return type_; }

 protected:
  void SetEndpoint(base::AddrPort endpoint);
  // Set once, before the candidate is shared; a host candidate is its own base.
  void SetBase(std::weak_ptr<CandidateLocal> base) { base_ = std::move(base); }

 private:
  mutable base::SharedMutex mu_;  // guards endpoint_
  const CandidateType type_;
  const std::string interface_name_;
  base::AddrPort endpoint_ GUARDED_BY(mu_);
  const std::string foundation_override_;
  const std::uint32_t priority_override_;
  std::weak_ptr<CandidateLocal> base_;
};

// -1 when a's priority is higher, 1 when lower, 0 when equal: sorting puts the highest first.
int CompareCandidates(const Candidate& a, const Candidate& b);
int CompareLocalCandidates(const CandidateLocal& a, const CandidateLocal& b);

using LocalCandidateDeltaType = std::uint8_t;
inline constexpr LocalCandidateDeltaType kLocalCandidateAdded = 1;
inline constexpr LocalCandidateDeltaType kLocalCandidateRemoved = 2;

struct LocalCandidateDelta {
  LocalCandidateDeltaType type = kLocalCandidateAdded;
  std::uint64_t id = 0;  // counted from 1 in the socket set; a candidate added again gets a new one
  std::shared_ptr<Candidate> candidate;
};

}  // namespace cv::ice
