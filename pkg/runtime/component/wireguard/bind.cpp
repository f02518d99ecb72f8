#include "pkg/runtime/component/wireguard/bind.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "base/errno_text.h"
#include "base/io_errors.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "pkg/transport/errors.h"

namespace cv::component::wireguard {

namespace conn = ::cv::wireguard::conn;

namespace {

// epoll data of the wake file; sources count from 1.
constexpr std::uint64_t kWakeData = 0;
constexpr int kReadyPerWait = 8;

// The bind whose sources this thread is reading: what they deliver needs no wake.
thread_local const void* reading_bind = nullptr;

}  // namespace

// Records handed out and taken back; storage is kept for reuse, so the steady state allocates
// nothing.
template <class T>
class Bind::Pool {
 public:
  T* Get() {
    T* item = nullptr;
    Get(std::span(&item, 1));
    return item;
  }
  // Fills every slot under one lock.
  void Get(std::span<T*> slots) {
    base::MutexLock lock(mu_);
    for (T*& slot : slots) {
      if (free_.empty()) {
        storage_.push_back(std::make_unique<T>());
        slot = storage_.back().get();
      } else {
        slot = free_.back();
        free_.pop_back();
      }
    }
  }
  void Put(T* item) {
    base::MutexLock lock(mu_);
    free_.push_back(item);
  }

 private:
  base::Mutex mu_;
  std::vector<std::unique_ptr<T>> storage_ GUARDED_BY(mu_);
  std::vector<T*> free_ GUARDED_BY(mu_);
};

class Bind::InboundPacket final : public conn::BorrowedPacket {
 public:
  std::span<std::uint8_t> Bytes() override { return source.Bytes(); }
  std::size_t Capacity() const override { return source.Capacity(); }
  const conn::EndpointPtr& Endpoint() const override { return ep; }
  void Release() override {
    Bind* bind = std::exchange(owner, nullptr);
    if (bind == nullptr) return;
    ep = nullptr;
    source.Release();
    bind->ReleasePacket(this);
  }

  conn::EndpointPtr ep;
  Bind* owner = nullptr;
  transport::BorrowedPacket source;
};

// 0 <= next <= count <= 128; the slots next..count-1 hold packets nobody else owns.
struct Bind::InboundBatch {
  std::array<InboundPacket*, kBindBatchSize> packets{};
  std::size_t count = 0;
  std::size_t next = 0;
};

// The state of one receive function, whose calls never overlap.
struct Bind::Receiver {
  WaitFiles files;
  InboundBatch* current = nullptr;
  // Sources whose last read held datagrams back, by their epoll data: read again without
  // waiting on their files. reading: the sources of one round.
  std::vector<std::uint64_t> held;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<transport::ReadSource>>> reading;
};

std::shared_ptr<Bind> Bind::New(std::uint16_t port, std::shared_ptr<PeerRegistry> registry,
                                logging::Logger log, ReadHostSink read_host_sink) {
  return std::shared_ptr<Bind>(
      new Bind(port, std::move(registry), std::move(log), std::move(read_host_sink)));
}

Bind::Bind(std::uint16_t port, std::shared_ptr<PeerRegistry> registry, logging::Logger log,
           ReadHostSink read_host_sink)
    : port_(port),
      registry_(std::move(registry)),
      log_(std::move(log)),
      read_host_sink_(std::move(read_host_sink)),
      packet_pool_(std::make_unique<Pool<InboundPacket>>()),
      batch_pool_(std::make_unique<Pool<InboundBatch>>()) {
  close_signal_->closed = true;  // not open until Open
}

Bind::~Bind() { Close().IgnoreError(); }  // never fails

base::Result<Bind::WaitFiles> Bind::MakeWaitFiles() {
  base::MutexLock lock(mu_);
  if (epoll_.valid()) return WaitFiles{.epoll = epoll_.get(), .wake = wake_.get()};
  base::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return base::SystemError("epoll_create1", errno);
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return base::SystemError("eventfd", errno);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeData;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) {
    return base::SystemError("epoll_ctl", errno);
  }
  epoll_ = std::move(epoll);
  wake_ = std::move(wake);
  return WaitFiles{.epoll = epoll_.get(), .wake = wake_.get()};
}

base::Result<conn::OpenResult> Bind::Open(std::uint16_t port) {
  log_.Debugf("Opening WireGuard bind on port {}", port);
  CV_ASSIGN_OR_RETURN(const WaitFiles files, MakeWaitFiles());
  auto receiver = std::make_shared<Receiver>();
  receiver->files = files;
  {
    base::MutexLock lock(mu_);
    if (!open_) close_signal_ = std::make_shared<CloseSignal>();
    open_ = true;
  }
  std::weak_ptr<Bind> weak = weak_from_this();
  conn::OpenResult result;
  result.actual_port = port_;
  conn::ReceiveBorrowedFunc receive{
      "receiveBorrowed",
      [weak, receiver](std::span<conn::BorrowedPacket*> slots) -> base::Result<std::size_t> {
        std::shared_ptr<Bind> bind = weak.lock();
        if (!bind) return base::ErrNetClosed;
        return bind->Receive(*receiver, slots);
      }};
  receive.try_receive =
      [weak, receiver](std::span<conn::BorrowedPacket*> slots) -> base::Result<std::size_t> {
    std::shared_ptr<Bind> bind = weak.lock();
    if (!bind) return base::ErrNetClosed;
    return bind->TryReceive(*receiver, slots);
  };
  receive.wait_files = {files.epoll};  // made once, never replaced
  result.receive_funcs.push_back(std::move(receive));
  if (read_host_sink_) read_host_sink_(shared_from_this());
  return result;
}

base::Error Bind::Close() {
  log_.Debugf("Closing WireGuard bind on port {}", port_);
  std::deque<InboundBatch*> queued;
  int wake = -1;
  {
    base::MutexLock lock(mu_);
    if (open_) {
      open_ = false;
      close_signal_->closed = true;
    }
    queued.swap(queue_);
    wake = wake_.get();  // none before the first Open
  }
  if (wake >= 0) ::eventfd_write(wake, 1);
  // The sockets go back to their own readers.
  if (read_host_sink_) read_host_sink_(nullptr);
  for (InboundBatch* batch : queued) ReleaseBatch(batch);
  log_.Debugf("Closed WireGuard bind on port {}", port_);
  return {};
}

bool Bind::Attach(std::shared_ptr<transport::ReadSource> source) {
  if (!source) return false;
  base::MutexLock lock(mu_);
  if (!open_ || !epoll_.valid()) return false;
  const std::uint64_t id = next_source_++;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, source->File(), &event) != 0) return false;
  sources_.emplace(id, std::move(source));
  return true;
}

void Bind::Detach(const transport::ReadSource* source) {
  base::MutexLock lock(mu_);
  auto it = std::find_if(sources_.begin(), sources_.end(),
                         [source](const auto& entry) { return entry.second.get() == source; });
  if (it == sources_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second->File(), nullptr);
  sources_.erase(it);
}

base::Result<conn::EndpointPtr> Bind::ParseEndpoint(std::string_view text) {
  base::Result<base::AddrPort> addr = base::ParseAddrPort(text);
  if (!addr.ok()) {
    log_.Errorf("Error parsing endpoint {}: {}", text, addr.error());
    return addr.error();
  }
  std::shared_ptr<Peer> peer = registry_->GetByPort(addr->Port());
  if (!peer) {
    log_.Errorf("Error parsing endpoint {}: peer object not found", text);
    return base::Error::New("peer object not found");
  }
  log_.Debugf("Parsed endpoint {} -> peer {}", text, peer->Name());
  return conn::EndpointPtr(peer->GetEndpoint());
}

base::Error Bind::Send(std::span<const std::span<const std::uint8_t>> bufs,
                       const conn::EndpointPtr& endpoint) {
  const auto* ep = dynamic_cast<const Endpoint*>(endpoint.get());
  if (ep == nullptr) return base::Error::New("endpoint is not an Endpoint");
  std::shared_ptr<Peer> peer = ep->GetPeer();
  if (!peer) return transport::ErrNotOpen;  // the peer was closed meanwhile
  return peer->WriteBatch(bufs).second;
}

transport::PacketBatchReceiver Bind::PacketReceiverForEndpoint(std::shared_ptr<Endpoint> endpoint) {
  std::weak_ptr<Bind> weak = weak_from_this();
  return [weak, endpoint = std::move(endpoint)](std::span<transport::RoutedPacket> packets) {
    std::shared_ptr<Bind> bind = weak.lock();
    if (!bind) {
      for (transport::RoutedPacket& p : packets) p.packet.Release();
      return base::ErrNetClosed;
    }
    return bind->Deliver(endpoint, packets);
  };
}

std::size_t Bind::QueuedBatches() const {
  base::MutexLock lock(mu_);
  return queue_.size();
}

base::Error Bind::Deliver(const std::shared_ptr<Endpoint>& endpoint,
                          std::span<transport::RoutedPacket> packets) {
  if (packets.empty()) return {};
  auto release_from = [&packets](std::size_t i) {
    for (; i < packets.size(); ++i) packets[i].packet.Release();
  };
  if (!endpoint) {
    release_from(0);
    return base::Error::New("endpoint is nil");
  }
  std::shared_ptr<CloseSignal> signal;
  int wake = -1;
  {
    base::MutexLock lock(mu_);
    if (!open_ || close_signal_->closed)
      signal = nullptr;
    else
      signal = close_signal_;
    wake = wake_.get();
  }
  if (!signal) {
    release_from(0);
    return base::ErrNetClosed;
  }
  const std::shared_ptr<Peer> peer = endpoint->GetPeer();
  const conn::EndpointPtr ep = endpoint;
  for (std::size_t i = 0; i < packets.size();) {
    InboundBatch* batch = TakeBatch();
    const std::size_t take = std::min<std::size_t>(packets.size() - i, kBindBatchSize);
    packet_pool_->Get(std::span(batch->packets).first(take));
    for (; batch->count < take; ++i) {
      InboundPacket* packet = batch->packets[batch->count];
      packet->source = std::move(packets[i].packet);
      packet->ep = ep;
      packet->owner = this;
      ++batch->count;
    }
    const std::size_t count = batch->count;
    enum { kQueued, kFull, kClosed } outcome;
    bool was_empty = false;
    {
      base::MutexLock lock(mu_);
      if (signal->closed) {
        outcome = kClosed;
      } else if (queue_.size() >= kBindQueueCapacity) {
        outcome = kFull;
      } else {
        was_empty = queue_.empty();
        queue_.push_back(batch);
        outcome = kQueued;
      }
    }
    switch (outcome) {
      case kQueued:
        // The receive routine looks at the queue after reading its sources.
        if (was_empty && reading_bind != this) ::eventfd_write(wake, 1);
        if (peer) peer->NoteInboundPackets(count);
        break;
      case kFull:
        (peer ? peer->Log() : log_)
            .Warnf("Dropping {} inbound packet(s) before WireGuard: bind receive queue full",
                   count);
        ReleaseBatch(batch);
        break;
      case kClosed:
        ReleaseBatch(batch);
        release_from(i);
        return base::ErrNetClosed;
    }
  }
  return {};
}

base::Result<std::size_t> Bind::Receive(Receiver& receiver,
                                        std::span<conn::BorrowedPacket*> slots) {
  for (;;) {
    base::Result<std::size_t> received = TryReceive(receiver, slots);
    if (!received.ok() || *received > 0 || slots.empty()) return received;
    pollfd wait{receiver.files.epoll, POLLIN, 0};
    if (::poll(&wait, 1, -1) < 0 && errno != EINTR) return base::SystemError("poll", errno);
  }
}

base::Result<std::size_t> Bind::TryReceive(Receiver& receiver,
                                           std::span<conn::BorrowedPacket*> slots) {
  const std::size_t room = std::min<std::size_t>(slots.size(), kBindBatchSize);
  if (room == 0) return std::size_t{0};
  std::shared_ptr<CloseSignal> signal;
  {
    base::MutexLock lock(mu_);
    signal = close_signal_;
  }
  ReadReadySources(receiver);
  const std::size_t filled = TakeQueued(receiver, signal, slots.first(room));
  bool queued = false;
  {
    base::MutexLock lock(mu_);
    if (filled == 0 && signal->closed) return base::ErrNetClosed;
    queued = !queue_.empty();
  }
  // What this round left behind shows on the wait file, so the next wait returns at once.
  if (queued || receiver.current != nullptr || !receiver.held.empty()) {
    ::eventfd_write(receiver.files.wake, 1);
  }
  return filled;
}

void Bind::ReadReadySources(Receiver& receiver) {
  std::array<epoll_event, kReadyPerWait> events{};
  const int ready =
      std::max(::epoll_wait(receiver.files.epoll, events.data(), kReadyPerWait, 0), 0);
  if (ready == 0 && receiver.held.empty()) return;
  bool woken = false;
  {
    base::MutexLock lock(mu_);
    // Each attached source once: those that held datagrams back first, then the readable ones.
    auto add = [this, &receiver](std::uint64_t id) REQUIRES(mu_) {
      if (std::any_of(receiver.reading.begin(), receiver.reading.end(),
                      [id](const auto& entry) { return entry.first == id; })) {
        return;
      }
      if (auto it = sources_.find(id); it != sources_.end()) {
        receiver.reading.emplace_back(id, it->second);
      }
    };
    for (std::uint64_t id : receiver.held) add(id);
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
      if (data == kWakeData) {
        woken = true;
      } else {
        add(data);
      }
    }
  }
  receiver.held.clear();
  if (woken) {
    eventfd_t value = 0;
    ::eventfd_read(receiver.files.wake, &value);
  }
  reading_bind = this;
  for (const auto& [id, source] : receiver.reading) {
    if (source->ReadReady()) receiver.held.push_back(id);
  }
  reading_bind = nullptr;
  receiver.reading.clear();
}

std::size_t Bind::TakeQueued(Receiver& receiver, const std::shared_ptr<CloseSignal>& signal,
                             std::span<conn::BorrowedPacket*> slots) {
  std::size_t filled = 0;
  while (filled < slots.size()) {
    if (InboundBatch* batch = receiver.current) {
      while (filled < slots.size() && batch->next < batch->count) {
        slots[filled++] = std::exchange(batch->packets[batch->next++], nullptr);
      }
      if (batch->next == batch->count) {
        ReleaseBatch(batch);
        receiver.current = nullptr;
      }
      continue;
    }
    base::MutexLock lock(mu_);
    if (signal->closed || queue_.empty()) break;
    receiver.current = queue_.front();
    queue_.pop_front();
  }
  return filled;
}

Bind::InboundBatch* Bind::TakeBatch() {
  InboundBatch* batch = batch_pool_->Get();
  batch->count = 0;
  batch->next = 0;
  return batch;
}

void Bind::ReleaseBatch(InboundBatch* batch) {
  for (std::size_t i = batch->next; i < batch->count; ++i) {
    if (InboundPacket* packet = std::exchange(batch->packets[i], nullptr)) packet->Release();
  }
  std::fill(batch->packets.begin(), batch->packets.begin() + batch->count, nullptr);
  batch->count = 0;
  batch->next = 0;
  batch_pool_->Put(batch);
}

void Bind::ReleasePacket(InboundPacket* packet) { packet_pool_->Put(packet); }

}  // namespace cv::component::wireguard
