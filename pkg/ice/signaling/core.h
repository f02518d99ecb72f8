// The signaling service's state and the work its coordinator does, for the package's own files:
// service.cpp (public operations, records, candidates), session.cpp (connections),
// protocol.cpp (messages and negotiation) and coordinator.cpp (the pass and the dials). Every
// member is used on the strand only, unless marked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "logging/logger.h"
#include "pkg/ice/signaling/message.h"
#include "pkg/ice/signaling/random.h"
#include "pkg/ice/signaling/service.h"
#include "pkg/ice/signaling/transport.h"

namespace cv::signaling {

inline constexpr base::Duration kReadDeadline = std::chrono::seconds(30);
inline constexpr base::Duration kWriteDeadline = std::chrono::seconds(5);
// Queue entries a writer keeps; one entry holds the frames of one coordinator action.
inline constexpr std::size_t kWriteQueueEntries = 32;
inline constexpr std::size_t kReaderBuffer = 4096;
inline constexpr base::Duration kKeepAlivePeriod = std::chrono::seconds(10);
inline constexpr base::Duration kCoordinatorTick = std::chrono::seconds(5);
inline constexpr base::Duration kDialTimeout = std::chrono::seconds(3);
inline constexpr base::Duration kFirstBackoff = std::chrono::seconds(1);
inline constexpr base::Duration kMaxBackoff = std::chrono::seconds(30);
inline constexpr base::Duration kAnswerDeadline = std::chrono::seconds(15);
inline constexpr base::Duration kPingAfter = std::chrono::seconds(10);
inline constexpr base::Duration kDowngradeGrace = std::chrono::seconds(3);
inline constexpr base::Duration kCandidateChangeDelay = std::chrono::seconds(2);

extern const base::Error kServiceClosed;   // "ICE signaling service closed"
extern const base::Error kWriteQueueFull;  // "control write queue full"

// One control connection, dialled or accepted.
struct PeerConn {
  std::shared_ptr<TCPConn> conn;
  std::string peer_serial;  // the dialled serial, or the serial of an accepted HELLO
  bool is_initiated = false;
  bool hello_established = false;
  std::optional<logging::Logger> peer_log;
  base::Time last_write;  // zero before the first complete frame

  bool writer_started = false;
  bool writer_stopped = false;
  std::deque<std::vector<std::uint8_t>> write_queue;  // entries of whole frames
  std::unique_ptr<boost::asio::steady_timer> writer_wake;

  std::string_view Direction() const { return is_initiated ? "initiated" : "accepted"; }
  std::string SerialForLog() const { return peer_serial.empty() ? "unknown" : peer_serial; }
  const logging::Logger& LoggerOr(const logging::Logger& fallback) const {
    return peer_log ? *peer_log : fallback;
  }
};

using PeerConnPtr = std::shared_ptr<PeerConn>;

struct PeerState {
  Peer peer;
  std::optional<logging::Logger> log;
  PeerConnPtr conn;
  bool dialing = false;
  std::uint64_t generation = 0;
  Credentials local_creds;
  Credentials remote_creds;
  std::string local_role;
  std::uint64_t local_tie_breaker = 0;
  std::uint64_t peer_tie_breaker = 0;
  bool awaiting_answer = false;
  base::Time answer_due;
  bool negotiated = false;
  base::Time next_dial;
  base::Duration dial_backoff{0};
  std::uint64_t dial_attempt_seq = 0;
  std::uint64_t active_dial_attempt = 0;
  base::CancelFunc dial_cancel;
  bool reachability_known = false;
  bool reachable = false;
  base::Time restart_due;
  bool restart_request_sent = false;
  base::Time last_restart;
  bool last_connected = false;
  ice::CandidateType last_conn_type = 0;
  base::Time downgrade_since;
};

// A frozen copy of a local candidate.
class CandidateSnapshot final : public ice::Candidate {
 public:
  explicit CandidateSnapshot(const ice::Candidate& c);
  std::shared_ptr<ice::CandidateLocal> Base() const override { return nullptr; }
  base::AddrPort Endpoint() const override { return endpoint_; }
  bool Equal(const ice::Candidate& other) const override;
  std::string Foundation() const override { return foundation_; }
  std::string InterfaceName() const override { return interface_name_; }
  bool IsRedundant(const ice::Candidate& other) const override;
  std::uint32_t Priority() const override { return priority_; }
  std::uint32_t PriorityAsType(ice::CandidateType /*type*/) const override { return priority_; }
  base::AddrPort RelatedEndpoint() const override { return related_; }
  std::string String() const override;
  ice::CandidateType Type() const override { return type_; }

 private:
  ice::CandidateType type_;
  std::string interface_name_;
  base::AddrPort endpoint_;
  std::string foundation_;
  std::uint32_t priority_;
  base::AddrPort related_;
};

struct DialTarget {
  std::string serial;
  base::Addr address;
  base::Addr local_ip;
  std::uint64_t attempt = 0;
  base::Context ctx;
  logging::Logger log;
};

struct CoordinatorActions {
  std::vector<DialTarget> dials;
  std::vector<std::string> offers;
  std::vector<std::string> restart_requests;
  std::vector<PeerConnPtr> answer_timeouts;
  std::vector<PeerConnPtr> pings;
};

namespace testing {
class ServiceTestPeer;
}  // namespace testing

class Core final : public std::enable_shared_from_this<Core> {
 public:
  Core(std::string own_serial, std::shared_ptr<NegotiationSink> sink, logging::Logger log,
       std::shared_ptr<TCPTransport> transport, std::shared_ptr<base::TimeSource> clock);

  // --- service.cpp: handing work over (any thread) ---
  // Runs work on the strand (nothing once closed), then a pass.
  void SubmitAsync(std::function<void()> work);
  // As SubmitAsync, waiting for work's error; kServiceClosed once closed.
  base::Error SubmitSync(std::function<base::Error()> work);
  // Waits for the strand to run everything handed to it so far.
  void Sync();
  void CloseAndWait();
  // The first pass; called once, after construction.
  void Start();
  const logging::Logger& Log() const { return log_; }

  // --- service.cpp: strand ---
  base::Error DoRebind(const base::Addr& addr);
  void DoUpsertPeer(const Peer& peer);
  void DoRemovePeer(const std::string& serial);
  void DoNotifyReachability(const std::string& serial, bool reachable);
  void DoHandleLocalCandidateDeltas(const std::vector<ice::LocalCandidateDelta>& deltas);
  void DoRequestRestartAll();

 private:
  friend class testing::ServiceTestPeer;

  bool IsInitiator(const std::string& serial) const { return own_serial_ > serial; }
  void ScheduleRestart(PeerState& record, base::Time t);
  void ScheduleRestartAll(base::Time t);
  void CancelDialAttempt(PeerState& record);
  std::vector<std::shared_ptr<CandidateSnapshot>> LocalCandidates() const;
  std::vector<PeerConnPtr> PeerConns(const std::string& serial) const;
  void RefreshPeerLogger(PeerState& record, const std::string& serial);
  PeerState* FindRecord(const std::string& serial);
  // A pass soon, one for all the work handed over before it runs.
  void RequestPass();
  // One closed task of Close's wait.
  void TaskDone();
  // Lets Close return once closed with no task left.
  void MaybeAllEnded();

  // --- session.cpp ---
  boost::asio::awaitable<void> AcceptLoop(std::shared_ptr<TCPListener> listener);
  // Coroutines that take references are awaited at once by callers that keep the arguments.
  boost::asio::awaitable<base::Error> StartConn(const PeerConnPtr& pc);
  boost::asio::awaitable<void> ReadLoop(PeerConnPtr pc);
  void OnConnClosed(const PeerConnPtr& pc);
  void StartPeerWriter(const PeerConnPtr& pc);
  void StopPeerWriter(const PeerConnPtr& pc);
  boost::asio::awaitable<void> PeerWriteLoop(PeerConnPtr pc);
  // Queues the messages as one entry, written as one buffer.
  base::Error EnqueueWriteMessages(const PeerConnPtr& pc, const std::vector<ControlMessage>& msgs);
  base::Error EnqueueWriteMessage(const PeerConnPtr& pc, const ControlMessage& msg) {
    return EnqueueWriteMessages(pc, {msg});
  }
  boost::asio::awaitable<base::Error> WritePayload(const PeerConnPtr& pc,
                                                   std::span<const std::uint8_t> frame);
  void TraceTx(const PeerConn& pc, const ControlMessage& msg) const;
  void Spawn(boost::asio::awaitable<void> task);

  // --- protocol.cpp ---
  base::Error DoHandleMessage(const PeerConnPtr& pc, const ControlMessage& msg);
  base::Error DoHandleHello(const PeerConnPtr& pc, const HelloMessage& m);
  base::Error DoHandleOffer(const PeerConnPtr& pc, const OfferMessage& m);
  base::Error DoHandleAnswer(const PeerConnPtr& pc, const AnswerMessage& m);
  base::Error DoHandleCandidate(const PeerConnPtr& pc, const CandidateMessage& m);
  void DoHandleRestartRequest(const PeerConnPtr& pc);
  void DoStartOffer(const std::string& serial);
  void DoSendRestartRequest(const std::string& serial);
  // The CANDIDATE messages of the snapshot and its END-OF-CANDIDATES.
  std::vector<ControlMessage> LocalSnapshot(const PeerState& record) const;

  // --- coordinator.cpp ---
  void RunPass();
  CoordinatorActions CollectCoordinatorActions(base::Time now, base::Time& due);
  void ExecuteCoordinatorActions(CoordinatorActions actions);
  std::pair<bool, std::string> DialDecision(const std::string& serial, const PeerState* record,
                                            base::Time now);
  boost::asio::awaitable<void> DialPeer(DialTarget target);
  bool RecordDialSuccess(const std::string& serial, std::uint64_t attempt);
  void RecordDialFailure(const std::string& serial, std::uint64_t attempt);
  void UpdatePeerRefresh(const std::string& serial, PeerState& record, base::Time now,
                         const std::function<void(base::Time)>& note);

  const std::string own_serial_;
  const std::shared_ptr<NegotiationSink> sink_;
  const logging::Logger log_;
  const std::shared_ptr<TCPTransport> transport_;
  const std::shared_ptr<base::TimeSource> clock_;
  const boost::asio::strand<boost::asio::any_io_executor> strand_;
  RandomSource random_ = OpenSSLRandom;  // tests give a failing one

  std::optional<base::Addr> listen_address_;
  std::shared_ptr<TCPListener> listener_;
  std::map<std::uint64_t, std::shared_ptr<CandidateSnapshot>> candidate_by_id_;
  std::map<std::string, PeerState> peer_by_serial_;
  std::set<PeerConnPtr> active_conns_;
  bool closed_ = false;
  bool pass_scheduled_ = false;
  std::shared_ptr<base::ClockTimer> timer_;
  std::uint64_t passes_ = 0;  // for the benchmark's count
  int tasks_ = 0;             // accept loops, readers and writers still running
  bool ended_ = false;
  std::promise<void> all_ended_;
  std::shared_future<void> all_ended_future_ = all_ended_.get_future().share();
};

// Addresses as the records keep them: IPv4-mapped IPv6 as IPv4.
base::Addr NormalizedIP(const base::Addr& ip);
bool IPsEqual(const base::Addr& a, const base::Addr& b);
std::string LogIP(const std::optional<base::Addr>& ip);
// The refresh interval's hash of the two serials, and the interval.
std::uint32_t PeerHash(std::string_view own_serial, std::string_view peer_serial);
base::Duration RefreshInterval(std::string_view own_serial, std::string_view peer_serial,
                               bool link_up, ice::CandidateType path_type);

}  // namespace cv::signaling
