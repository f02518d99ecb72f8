// For the package's tests and benchmark: a sink that records what the service applies, a peer
// that speaks the protocol over a plain blocking socket, and access to the service's strand.
// Waits have no time limit of their own beyond a safety net that fails the test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/netip.h"
#include "pkg/ice/signaling/core.h"
#include "pkg/ice/signaling/message.h"
#include "pkg/ice/signaling/service.h"

namespace cv::signaling::testing {

// Reaches into a service from its tests.
class ServiceTestPeer {
 public:
  // Returns once the coordinator has run everything handed to it so far.
  static void Sync(Service& service) { service.core_->Sync(); }
  static void SetRandom(Service& service, RandomSource source) {
    service.core_
        ->SubmitSync([&] {
          service.core_->random_ = std::move(source);
          return base::Error();
        })
        .IgnoreError();  // only fails on a closed service, which the tests do not pass
  }
  static std::uint64_t Passes(Service& service) {
    std::uint64_t passes = 0;
    service.core_
        ->SubmitSync([&] {
          passes = service.core_->passes_;
          return base::Error();
        })
        .IgnoreError();  // as above
    return passes;
  }
};

inline constexpr auto kSafetyNet = std::chrono::seconds(60);

// "127.a.b.host", a and b from the process id: test processes that run side by side each bind
// port 21820 on loopback addresses of their own.
inline std::string Loopback(int host) {
  const auto pid = static_cast<unsigned>(::getpid());
  return fmt::format("127.{}.{}.{}", (pid >> 8) & 0xFF, pid & 0xFF, host);
}
inline base::Addr LoopbackAddr(int host) { return base::MustParseAddr(Loopback(host)); }

struct StartCall {
  std::string serial;
  std::uint64_t generation = 0;
  Credentials local;
  Credentials remote;
  ice::ICEAgentRole role = ice::ICEAgentRole::kControlled;
  std::uint64_t local_tie_breaker = 0;
  std::uint64_t peer_tie_breaker = 0;
};

struct CandidateCall {
  std::string serial;
  std::uint64_t generation = 0;
  std::string endpoint;
};

class RecordingSink final : public NegotiationSink {
 public:
  base::Error StartPeerICE(const std::string& serial, std::uint64_t generation,
                           const Credentials& local, const Credentials& remote,
                           ice::ICEAgentRole role, std::uint64_t local_tie_breaker,
                           std::uint64_t peer_tie_breaker) override {
    Record([&] {
      starts.push_back(
          {serial, generation, local, remote, role, local_tie_breaker, peer_tie_breaker});
    });
    return {};
  }
  void StopPeerICE(const std::string& serial) override {
    Record([&] { stops.push_back(serial); });
  }
  base::Error AddRemoteCandidate(const std::string& serial, std::uint64_t generation,
                                 std::shared_ptr<ice::Candidate> candidate) override {
    Record([&] { candidates.push_back({serial, generation, candidate->Endpoint().String()}); });
    return {};
  }
  std::tuple<bool, ice::CandidateType, bool> GetPeerStatus(const std::string& /*serial*/) override {
    return {false, 0, false};
  }

  // Waits until done() holds over the records (read under the sink's lock); false when the
  // safety net ran out first.
  bool WaitUntil(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kSafetyNet, done);
  }
  template <class T>
  T Read(const std::function<T()>& read) {
    std::lock_guard lock(mu);
    return read();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<StartCall> starts;
  std::vector<std::string> stops;
  std::vector<CandidateCall> candidates;

 private:
  void Record(const std::function<void()>& add) {
    {
      std::lock_guard lock(mu);
      add();
    }
    cv.notify_all();
  }
};

// A host candidate at endpoint.
inline ice::LocalCandidateDelta AddedHost(std::uint64_t id, std::string_view endpoint) {
  return {ice::kLocalCandidateAdded, id,
          std::make_shared<ice::CandidateImpl>(
              ice::CandidateImpl::Config{.type = ice::kCandidateTypeHost,
                                         .interface_name = "eth0",
                                         .endpoint = base::MustParseAddrPort(endpoint),
                                         .foundation_override = "",
                                         .priority_override = 0})};
}

// One end of a control connection over a blocking socket, speaking frames.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {
    timeval limit{static_cast<time_t>(kSafetyNet.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // A connection from local (any port) to remote.
  static std::unique_ptr<RawPeer> Dial(std::string_view local, const base::AddrPort& remote) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from = Inet(base::AddrPort(base::MustParseAddr(local), 0));
    sockaddr_in to = Inet(remote);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<RawPeer>(fd);
  }

  bool Send(const ControlMessage& message) {
    base::Result<std::vector<std::uint8_t>> frame = EncodeMessage(message);
    return frame.ok() && SendBytes(frame.value());
  }
  bool SendBytes(std::span<const std::uint8_t> bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The next message; nullopt at the end of the stream or on an error.
  std::optional<ControlMessage> Next() {
    std::vector<std::uint8_t> header(kFrameHeaderSize);
    if (!ReadFull(header)) return std::nullopt;
    base::Result<std::size_t> length = FrameLength(std::span<const std::uint8_t, 4>(header));
    if (!length.ok()) return std::nullopt;
    std::vector<std::uint8_t> payload(length.value());
    if (!ReadFull(payload)) return std::nullopt;
    base::Result<ControlMessage> message = DecodeMessage(payload);
    if (!message.ok()) return std::nullopt;
    return message.value();
  }
  // The next message of kind T, skipping PINGs.
  template <class T>
  std::optional<T> NextOf() {
    for (std::optional<ControlMessage> m = Next(); m; m = Next()) {
      if (std::holds_alternative<PingMessage>(*m)) continue;
      if (auto* wanted = std::get_if<T>(&*m)) return *wanted;
      return std::nullopt;
    }
    return std::nullopt;
  }
  // Whether the connection is still open now: reads what is waiting without blocking.
  bool OpenNow() {
    std::uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  // Whether the service closed the connection (reads to the end of the stream).
  bool ClosedByService() {
    std::uint8_t buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  static sockaddr_in Inet(const base::AddrPort& addr) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(addr.Port());
    const auto bytes = addr.Addr().As4();
    std::memcpy(&out.sin_addr, bytes.data(), 4);
    return out;
  }
  bool ReadFull(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::recv(fd_, out.data() + got, out.size() - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
};

// A listening socket for the service to dial.
class RawListener {
 public:
  explicit RawListener(const base::AddrPort& at) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(at.Port());
    const auto bytes = at.Addr().As4();
    std::memcpy(&addr.sin_addr, bytes.data(), 4);
    ok_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 8) == 0;
    timeval limit{static_cast<time_t>(kSafetyNet.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~RawListener() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::unique_ptr<RawPeer> Accept() {
    const int fd = ::accept(fd_, nullptr, nullptr);
    return fd < 0 ? nullptr : std::make_unique<RawPeer>(fd);
  }

 private:
  int fd_;
  bool ok_ = false;
};

}  // namespace cv::signaling::testing
