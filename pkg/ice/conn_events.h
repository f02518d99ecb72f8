// The events of an ICE connection's state machine, for its own sources.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "pkg/fsm/event.h"
#include "pkg/ice/auth.h"
#include "pkg/ice/candidate.h"
#include "pkg/ice/candidate_pair.h"
#include "pkg/stun/message.h"

namespace cv::ice::conn_events {

inline constexpr char kAddLocalCandidate[] = "Add Local Candidate";
inline constexpr char kRemoveLocalCandidate[] = "Remove Local Candidate";
inline constexpr char kSetRemoteCandidates[] = "Set Remote Candidates";
inline constexpr char kAddRemoteCandidate[] = "Add Remote Candidate";
inline constexpr char kRemoveRemoteCandidate[] = "Remove Remote Candidate";
inline constexpr char kUpdateName[] = "Update Name";
inline constexpr char kStart[] = "Start";
inline constexpr char kStop[] = "Stop";
inline constexpr char kCloseRequest[] = "Close Request";
inline constexpr char kEveryMinute[] = "Every Minute";
inline constexpr char kCandidatePairStatusChanged[] = "Candidate Pair Status Changed";
inline constexpr char kSTUNBindingRequest[] = "STUN Binding Request";

// "%s (%s)": the type and a text of the payload.
template <class T>
struct Described : fsm::Event {
  Described(const char* type, T v, std::string text)
      : type_(type), value(std::move(v)), text_(std::move(text)) {}
  fsm::EventType Type() const override { return type_; }
  std::string String() const override { return fmt::format("{} ({})", type_, text_); }
  bool Silent() const override { return false; }
  const char* type_;
  T value;
  std::string text_;
};

using CandidateEvent = Described<std::shared_ptr<Candidate>>;
using LocalCandidateEvent = Described<CandidateLocalPtr>;
using RemoteCandidatesEvent = Described<std::vector<std::shared_ptr<Candidate>>>;
using NameEvent = Described<std::string>;
using StartEvent = Described<AuthConfig>;
using PairStatusEvent = Described<CandidatePairPtr>;

struct BindingRequestEvent : fsm::Event {
  BindingRequestEvent(CandidateLocalPtr l, stun::Message m, base::AddrPort from)
      : local(std::move(l)), request(std::move(m)), source(std::move(from)) {}
  fsm::EventType Type() const override { return kSTUNBindingRequest; }
  std::string String() const override {
    return fmt::format("{} (from {})", kSTUNBindingRequest, source.String());
  }
  bool Silent() const override { return false; }
  CandidateLocalPtr local;
  stun::Message request;
  base::AddrPort source;
};

}  // namespace cv::ice::conn_events
