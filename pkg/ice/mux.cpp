#include "pkg/ice/mux.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "base/errno_text.h"
#include "base/io_errors.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "pkg/ice/udp_addr.h"
#include "pkg/stun/attributes.h"

namespace cv::ice {

namespace {
constexpr std::size_t kReadBatch = 128;
constexpr auto kCleanupInterval = std::chrono::seconds(1);
constexpr auto kReadRetryPause = std::chrono::milliseconds(100);
const base::Error ErrNothingToRead = base::Error::New("nothing to read");

std::string DuplicateText(std::string_view kind, const base::AddrPort& remote) {
  return fmt::format(
      "{} for remote address {} already exists on this local socket; remote-address routing "
      "assumes one owner per remote UDP endpoint, so this usually means another ICE candidate "
      "pair or peer already claimed the same endpoint (for example multiple peers behind the "
      "same NAT/public port)",
      kind, remote.String());
}
}  // namespace

std::size_t PacketBufferSize(int tunnel_mtu) {
  const std::size_t want =
      std::max<std::size_t>(static_cast<std::size_t>(std::max(tunnel_mtu, 0)) + 32, 1500);
  std::size_t size = 1;
  while (size < want) size <<= 1;
  return size;
}

SocketErrno::SocketErrno(std::string_view op, int error_number)
    : message_(base::SystemError(op, error_number).Message()), error_number_(error_number) {}

base::Error SocketError(std::string_view op, int error_number) {
  return base::Error::From(std::make_shared<SocketErrno>(op, error_number));
}

void ReceivedPacket::Release() {
  size_ = 0;
  addr_ = {};
  if (std::shared_ptr<PacketOwner> owner = std::move(owner_)) owner->ReleasePacket(this);
}

// Receive buffers: every packet ever made stays here; free ones wait in a list. A read takes
// and gives back its whole batch under one lock; only the packets it filled are lent out.
class PacketPool : public PacketOwner, public std::enable_shared_from_this<PacketPool> {
 public:
  explicit PacketPool(std::size_t size) : size_(size) {}

  // Fills every slot with a free packet that no owner claims yet.
  void Reserve(std::span<ReceivedPacket*> slots) {
    base::MutexLock lock(mu_);
    for (ReceivedPacket*& slot : slots) {
      if (free_.empty()) {
        all_.push_back(std::make_unique<ReceivedPacket>(size_));
        slot = all_.back().get();
      } else {
        slot = free_.back();
        free_.pop_back();
      }
    }
  }
  // Reserved packets that were not filled go back at once.
  void Unreserve(std::span<ReceivedPacket* const> slots) {
    base::MutexLock lock(mu_);
    free_.insert(free_.end(), slots.begin(), slots.end());
  }
  // A filled packet comes back here when its consumer releases it.
  void Lend(ReceivedPacket* packet) { packet->SetOwner(shared_from_this()); }
  void ReleasePacket(ReceivedPacket* packet) override {
    base::MutexLock lock(mu_);
    free_.push_back(packet);
  }
  std::size_t Lent() const {
    base::MutexLock lock(mu_);
    return all_.size() - free_.size();
  }

 private:
  std::size_t size_;
  mutable base::Mutex mu_;
  std::vector<std::unique_ptr<ReceivedPacket>> all_ GUARDED_BY(mu_);
  std::vector<ReceivedPacket*> free_ GUARDED_BY(mu_);
};

std::size_t MuxDefault::PacketsLent() const { return pool_->Lent(); }

base::AddrPort RemoteKey(const base::AddrPort& addr) {
  base::Addr ip = addr.Addr();
  if (ip.Is4In6()) ip = ip.Unmap();
  return base::AddrPort(std::move(ip), addr.Port());
}

MuxDefault::MuxDefault(std::shared_ptr<NetConn> conn, int tunnel_mtu, stun::Timing timing,
                       logging::Logger log, std::shared_ptr<fsm::Strand> strand)
    : conn_(std::move(conn)),
      timing_(timing),
      log_(std::move(log)),
      strand_(strand ? std::move(strand) : fsm::NewExecutorStrand()),
      buffer_size_(PacketBufferSize(tunnel_mtu)),
      pool_(std::make_shared<PacketPool>(buffer_size_)) {
  batch_.resize(kReadBatch);
  delivery_.reserve(kReadBatch);
}

MuxDefault::~MuxDefault() { Close().IgnoreError(); }  // Close reports nothing

base::Result<std::shared_ptr<MuxDefault>> MuxDefault::New(std::shared_ptr<NetConn> conn,
                                                          int tunnel_mtu, stun::Timing timing,
                                                          logging::Logger log,
                                                          std::shared_ptr<fsm::Strand> strand) {
  if (!conn) return base::Error::New("missing network connection");
  std::shared_ptr<MuxDefault> mux(
      new MuxDefault(std::move(conn), tunnel_mtu, timing, std::move(log), std::move(strand)));
  mux->on_readable_ = std::make_shared<const std::function<void(base::Error)>>(
      [weak = std::weak_ptr<MuxDefault>(mux)](base::Error err) {
        if (auto self = weak.lock()) self->OnReadable(std::move(err));
      });
  mux->ArmCleanup();
  mux->ArmReader();
  return mux;
}

void MuxDefault::ArmReader() {
  base::MutexLock lock(close_mu_);
  ArmReaderLocked();
}

// Under the close lock: a wait armed on a socket that Close is closing at the same moment would
// race inside the descriptor; once closed, no wait is armed.
void MuxDefault::ArmReaderLocked() {
  if (closed_ || host_ || armed_) return;
  armed_ = true;
  armed_at_ = pauses_;
  conn_->WaitReadable(on_readable_);
}

void MuxDefault::SetReadHost(std::shared_ptr<transport::ReadHost> host) {
  base::MutexLock lock(close_mu_);
  if (closed_ || host == host_) return;
  if (host_) std::exchange(host_, nullptr)->Detach(this);
  if (host && File() >= 0 && host->Attach(shared_from_this())) {
    host_ = std::move(host);
    ++pauses_;
  }
  // An executor wait still outstanding ends, finds the host and lets it read.
  conn_->PauseWaits(host_ != nullptr);
  ArmReaderLocked();
}

bool MuxDefault::ReadReady() {
  {
    base::MutexLock lock(close_mu_);
    if (closed_) return false;
  }
  // A failed read has taken its socket error along; the file shows readable again only for what
  // waits, so the host's next wait does not spin on it.
  base::MutexLock read(read_mu_);
  ReadLocked().IgnoreError();
  return !socket_closed_ && conn_->Holding();
}

void MuxDefault::OnReadable(base::Error err) {
  bool paused_meanwhile = false;
  {
    base::MutexLock lock(close_mu_);
    armed_ = false;
    if (closed_) {
      log_.Debug("Stopped readUntilClosed()");
      return;
    }
    if (host_) return;  // the host reads now
    paused_meanwhile = armed_at_ != pauses_;
  }
  // A wait that a host's attach ended, the host gone again by now, failed for no fault of the
  // socket: no pause before the next.
  const bool ended_by_pause = err && paused_meanwhile;
  // Read until nothing waits, then wait again; after a failure, pause before the next try.
  while (!err) err = ReadOnce();
  if (err.Is(ErrNothingToRead) || ended_by_pause) {
    ArmReader();
    return;
  }
  strand_->After(kReadRetryPause, [weak = weak_from_this()] {
    if (auto again = weak.lock()) again->ArmReader();
  });
}

void MuxDefault::ArmCleanup() {
  base::MutexLock lock(close_mu_);
  if (closed_) return;
  cleanup_ = strand_->After(kCleanupInterval, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      const auto now = self->strand_->Now();
      base::MutexLock lock(self->requests_mu_);
      std::erase_if(self->requests_, [now](const auto& e) { return e.second.deadline < now; });
    }
    self->ArmCleanup();
  });
}

base::Error MuxDefault::Close() {
  std::shared_ptr<fsm::StrandTimer> cleanup;
  {
    base::MutexLock lock(close_mu_);
    if (closed_) return {};
    closed_ = true;
    cleanup = std::move(cleanup_);
    // Before the socket closes, so the host never waits on a number the system hands out again.
    if (host_) std::exchange(host_, nullptr)->Detach(this);
  }
  log_.Debug("Closing multiplexer");
  if (cleanup) cleanup->Stop();
  {
    // A read under way ends first; later ones read nothing, never the number the system hands
    // to its next socket.
    base::MutexLock read(read_mu_);
    socket_closed_ = true;
    conn_->Close().IgnoreError();  // the socket's close error changes nothing here
  }
  log_.Debug("Closed multiplexer");
  return {};
}

base::Error MuxDefault::RegisterSTUNServerByRemoteAddr(const base::AddrPort& remote,
                                                       stun::ReceiverFn fn) {
  const base::AddrPort key = RemoteKey(remote);
  base::MutexLock lock(stun_servers_mu_);
  if (!stun_by_remote_.emplace(key, std::move(fn)).second) {
    const std::string text = DuplicateText("STUN reader", key);
    log_.Warn(text);
    return base::Error::New(text);
  }
  log_.Debugf("Registered STUN reader with remote address {}", key.String());
  return {};
}

base::Error MuxDefault::UnregisterSTUNServerByRemoteAddr(const base::AddrPort& remote) {
  const base::AddrPort key = RemoteKey(remote);
  base::MutexLock lock(stun_servers_mu_);
  if (stun_by_remote_.erase(key) == 0) {
    log_.Warnf("STUN reader with remote address {} does not exist", key.String());
    return base::Error::New("STUN reader does not exist");
  }
  log_.Debugf("Unregistered STUN reader with remote address {}", key.String());
  return {};
}

base::Error MuxDefault::RegisterSTUNServerByUfrag(const std::string& ufrag, stun::ReceiverFn fn) {
  base::MutexLock lock(stun_servers_mu_);
  if (!stun_by_ufrag_.emplace(ufrag, std::move(fn)).second) {
    log_.Warnf("STUN reader with ufrag {} already exists", ufrag);
    return base::Error::New("STUN reader already exists");
  }
  log_.Debugf("Registered STUN reader with ufrag {}", ufrag);
  return {};
}

base::Error MuxDefault::UnregisterSTUNServerByUfrag(const std::string& ufrag) {
  base::MutexLock lock(stun_servers_mu_);
  if (stun_by_ufrag_.erase(ufrag) == 0) {
    log_.Warnf("STUN reader with ufrag {} does not exist", ufrag);
    return base::Error::New("STUN reader does not exist");
  }
  log_.Debugf("Unregistered STUN reader with ufrag {}", ufrag);
  return {};
}

base::Error MuxDefault::RegisterPacketReceiverByRemoteAddr(
    const base::AddrPort& remote, transport::ReceiverRegistration registration) {
  if (!remote.IsValid()) return base::Error::New("missing remote address");
  const base::AddrPort key = RemoteKey(remote);
  registration.Normalize();
  base::MutexLock lock(receivers_mu_);
  if (receivers_.contains(key)) {
    const std::string text = DuplicateText("user reader", key);
    log_.Warn(text);
    return base::Error::New(text);
  }
  receivers_.emplace(key, Receiver{std::move(registration), std::make_shared<UDPAddr>(key)});
  log_.Debugf("Registered packet user reader with remote address {}", key.String());
  return {};
}

base::Error MuxDefault::UnregisterReceiverByRemoteAddr(const base::AddrPort& remote) {
  const base::AddrPort key = RemoteKey(remote);
  base::MutexLock lock(receivers_mu_);
  if (receivers_.erase(key) == 0) {
    log_.Warnf("User reader with remote address {} does not exist", key.String());
    return base::Error::New("user reader does not exist");
  }
  log_.Debugf("Unregistered user reader with remote address {}", key.String());
  return {};
}

base::Result<std::size_t> MuxDefault::WriteTo(std::span<const std::uint8_t> bytes,
                                              const base::AddrPort& to) {
  return conn_->WriteTo(bytes, to);
}

std::pair<std::size_t, base::Error> MuxDefault::WriteBatchTo(
    std::span<const std::span<const std::uint8_t>> bufs, const base::AddrPort& to) {
  return conn_->WriteBatchTo(bufs, to);
}

base::Error MuxDefault::WriteSTUNTo(const stun::Message& message, const base::AddrPort& to,
                                    stun::ReceiverFn receiver) {
  base::MutexLock lock(requests_mu_);
  const stun::TransactionID id = message.ID();
  const bool pending = static_cast<bool>(receiver);
  if (pending) requests_[id] = {std::move(receiver), strand_->Now() + timing_.request_deadline};
  log_.Sillyf("Sending STUN message of {} bytes to {}", message.Raw().size(), to.String());
  auto sent = conn_->WriteTo(message.Raw(), to);
  if (!sent.ok()) {
    if (pending) requests_.erase(id);
    return sent.error();
  }
  return {};
}

base::Error MuxDefault::ReadOnce() {
  base::MutexLock read(read_mu_);
  return ReadLocked();
}

base::Error MuxDefault::ReadLocked() {
  if (socket_closed_) return base::ErrNetClosed;
  pool_->Reserve(batch_);
  auto got = conn_->ReadBatch(batch_);
  const std::size_t n = got.ok() ? std::min(*got, batch_.size()) : 0;
  pool_->Unreserve(std::span(batch_).subspan(n));
  for (std::size_t i = 0; i < n; ++i) pool_->Lend(batch_[i]);
  if (!got.ok()) return got.error();
  std::size_t i = 0;
  while (i < n) {
    ReceivedPacket* p = batch_[i];
    if (stun::IsMessage(p->Bytes())) {
      log_.Sillyf("Received STUN message of {} bytes from {}", p->Bytes().size(),
                  p->Addr().String());
      const base::AddrPort from = p->Addr();
      base::Error err = DispatchSTUN(p->Bytes(), from);
      p->Release();
      if (err) log_.Debugf("Discarding STUN message from {}: {}", from.String(), err.Message());
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < n && !stun::IsMessage(batch_[end]->Bytes())) ++end;
    DispatchUser(std::span(batch_).subspan(i, end - i));
    i = end;
  }
  if (n == 0) return ErrNothingToRead;
  return {};
}

base::Error MuxDefault::DispatchSTUN(std::span<const std::uint8_t> bytes,
                                     const base::AddrPort& from) {
  CV_ASSIGN_OR_RETURN(stun::Message m, stun::Message::Decode(bytes));
  if (m.Method() != stun::kMethodBinding) {
    return base::Errorf("unsupported STUN method {}", m.Method());
  }
  switch (m.Class()) {
    case stun::Class::kRequest: {
      log_.Sillyf("Received STUN binding request from {}", from.String());
      auto username = stun::GetUsername(m);
      if (!username.ok()) return base::Error::New("missing username");
      const std::size_t colon = username->find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == username->size()) {
        return base::Errorf("malformed username {}", base::Quote(*username));
      }
      const std::string local = username->substr(0, colon);
      stun::ReceiverFn handler;
      {
        base::ReaderLock lock(stun_servers_mu_);
        auto it = stun_by_ufrag_.find(local);
        if (it != stun_by_ufrag_.end()) handler = it->second;
      }
      if (!handler) {
        return base::Errorf("no binding request handler for local ufrag {}", base::Quote(local));
      }
      return handler(m, from);
    }
    case stun::Class::kSuccess:
    case stun::Class::kError: {
      base::MutexLock lock(requests_mu_);
      auto it = requests_.find(m.ID());
      if (it == requests_.end()) return base::Error::New("no pending STUN request");
      base::Error err = it->second.receiver(m, from);
      requests_.erase(it);
      return err;
    }
    default:
      return base::Errorf("unsupported STUN class {}", static_cast<int>(m.Class()));
  }
}

void MuxDefault::DispatchUser(std::span<ReceivedPacket*> run) {
  // Consecutive datagrams of one receiver go to it in one call. A datagram without receiver
  // costs only itself, a failing receiver only its own batch: the rest of the run goes on.
  transport::PacketBatchReceiver current;
  std::uintptr_t current_id = 0;
  // The registration of the sender looked up last: consecutive datagrams of one sender share
  // one look-up. fresh: its receiver is not current yet.
  base::AddrPort looked_up_from;
  bool looked_up = false;
  bool fresh = false;
  transport::ReceiverRegistration found;
  std::shared_ptr<const UDPAddr> found_addr;
  std::size_t dropped = 0;
  base::Error last_err;
  auto deliver = [&] {
    if (delivery_.empty()) return;
    if (base::Error err = current(delivery_); err) {
      dropped += delivery_.size();
      last_err = err;
    }
    delivery_.clear();  // releases what the receiver left behind
  };
  for (ReceivedPacket* p : run) {
    if (!looked_up || p->Addr() != looked_up_from) {
      looked_up = true;
      fresh = true;
      looked_up_from = p->Addr();
      found = {};
      found_addr = nullptr;
      base::ReaderLock lock(receivers_mu_);
      auto it = receivers_.find(RemoteKey(looked_up_from));
      if (it != receivers_.end()) {
        found = it->second.registration;
        found_addr = it->second.addr;
      }
    }
    if (!found.receiver) {
      ++dropped;
      last_err = base::Error::New("no user message handler");
      p->Release();
      continue;
    }
    if (!delivery_.empty() && found.receiver_id != current_id) deliver();
    if (fresh) {
      current = found.receiver;
      fresh = false;
    }
    current_id = found.receiver_id;
    delivery_.push_back({transport::BorrowedPacket(p), found_addr});
  }
  deliver();
  if (dropped > 0) {
    log_.Tracef("Discarding {} user message(s): {}", dropped, last_err.Message());
  }
}

}  // namespace cv::ice
