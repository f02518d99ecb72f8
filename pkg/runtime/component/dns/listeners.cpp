// The listeners on the in-tunnel stack: the service pair, which the tunnel loop opens on each
// new stack and serves, and the pair on the node's tunnel address.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/thread_name.h"
#include "pkg/runtime/component/dns/serve.h"
#include "pkg/runtime/component/dns/server.h"

namespace cv::component::dns {

struct DNS::Listeners {
  std::unique_ptr<platstack::PacketConn> udp;
  std::unique_ptr<platstack::Listener> tcp;
  // While served: the handler's threads, the TCP side and (node-address pairs) the UDP reader.
  std::shared_ptr<HandlerPool> pool;
  std::shared_ptr<TCPServing> tcp_serving;
  std::jthread udp_task;

  // Both sockets; closing twice only repeats ErrClosed.
  void Close() {
    if (udp) (void)udp->Close();
    if (tcp) (void)tcp->Close();
  }
  // Closes, then waits for the serving to end.
  void CloseAndWait() {
    Close();
    if (udp_task.joinable()) udp_task.join();
    if (tcp_serving) tcp_serving->Wait();
    if (pool) pool->Close();
  }
};

namespace {

constexpr std::size_t kJobsPerWorker = 128;

std::string StackText(const void* stack) { return fmt::format("{}", fmt::ptr(stack)); }

const void* IdentityOf(const std::shared_ptr<TunnelStack>& stack) {
  return stack ? stack->Identity() : nullptr;
}

// The handlers of every pair of listeners.
QueryHandler HandlerOf(DNS& server) {
  return [&server](const base::Context& c, ResponseWriter& w, const dnsmsg::Message& q) {
    server.ServeDNS(c, w, q);
  };
}
ImmediateQueryHandler ImmediateHandlerOf(DNS& server) {
  return [&server](ResponseWriter& w, const dnsmsg::Message& q) {
    return server.ServeDNSWithoutWaiting(w, q);
  };
}

}  // namespace

std::shared_ptr<HandlerPool> DNS::NewPool() const {
  const std::size_t workers = options_.udp_workers > 0 ? options_.udp_workers : DefaultUDPWorkers();
  return std::make_shared<HandlerPool>(workers, kJobsPerWorker * workers);
}

std::size_t DNS::UDPReaders() const {
  return options_.udp_readers > 0 ? options_.udp_readers : DefaultUDPReaders();
}

bool DNS::DNSProxyReadySnapshot() const {
  base::MutexLock lock(tunnel_mu_);
  return dns_proxy_ready_;
}

std::string DNS::DNSProxyLastError() const {
  base::MutexLock lock(tunnel_mu_);
  return dns_proxy_last_error_;
}

base::Addr DNS::TunnelNodeAddr() const {
  base::ReaderLock lock(node_mu_);
  return tunnel_node_addr_;
}

void DNS::StoreStack(std::shared_ptr<TunnelStack> stack) {
  base::MutexLock lock(node_mu_);
  stack_ = std::move(stack);
}

base::Result<std::shared_ptr<DNS::Listeners>> DNS::OpenDNSProxyListeners(
    const base::Context& ctx, const std::shared_ptr<TunnelStack>& stack) {
  if (!stack) return base::Error::New("tunnel stack unavailable");
  auto listeners = std::make_shared<Listeners>();
  const std::vector<platstack::Direction> outbound = {plattun::kDirectionOutbound};
  base::Result<std::unique_ptr<platstack::PacketConn>> udp =
      stack->ListenUDP(ctx, kServiceAddr, outbound);
  if (!udp.ok()) return base::Errorf("DNS proxy UDP listen {}: {}", kServiceAddr, udp.error());
  listeners->udp = std::move(*udp);
  base::Result<std::unique_ptr<platstack::Listener>> tcp =
      stack->ListenTCP(ctx, kServiceAddr, outbound);
  if (!tcp.ok()) {
    listeners->Close();
    return base::Errorf("DNS proxy TCP listen {}: {}", kServiceAddr, tcp.error());
  }
  listeners->tcp = std::move(*tcp);
  return listeners;
}

base::Error DNS::PublishDNSProxyListeners(const std::shared_ptr<Listeners>& listeners) {
  {
    base::MutexLock lock(tunnel_mu_);
    if (!tunnel_running_) return base::Canceled;
    tunnel_listeners_ = listeners;
    dns_proxy_ready_ = true;
    dns_proxy_last_error_.clear();
  }
  base::Error err = RegisterPlatformDNS();
  if (err) {
    base::MutexLock lock(tunnel_mu_);
    dns_proxy_last_error_ = err.Message();
  }
  if (dns_proxy_state_changed_) dns_proxy_state_changed_();
  return err;
}

void DNS::SetDNSProxyState(bool ready, std::string text) {
  {
    base::MutexLock lock(tunnel_mu_);
    dns_proxy_ready_ = ready;
    dns_proxy_last_error_ = std::move(text);
  }
  if (!ready) {
    if (base::Error err = UnregisterPlatformDNSWithRetry()) {
      log_.Errorf("DNS: failed to remove platform DNS entry: {}", err);
    }
  }
  if (dns_proxy_state_changed_) dns_proxy_state_changed_();
}

base::Error DNS::StartTunnel(std::shared_ptr<TunnelStack> stack) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  {
    base::MutexLock lock(tunnel_mu_);
    tunnel_running_ = true;
  }
  tunnel_cancel_ = cancel;
  StoreStack(stack);
  std::shared_ptr<Listeners> listeners;
  if (stack) {
    base::Result<std::shared_ptr<Listeners>> opened = OpenDNSProxyListeners(ctx, stack);
    if (!opened.ok()) {
      SetDNSProxyState(false, opened.error().Message());
      cancel();
      tunnel_cancel_ = nullptr;
      base::MutexLock lock(tunnel_mu_);
      tunnel_running_ = false;
      return opened.error();
    }
    listeners = *opened;
    if (base::Error err = PublishDNSProxyListeners(listeners)) {
      log_.Errorf("DNS: platform DNS registration failed; will retry: {}", err);
    }
    log_.Infof("DNS: DNS proxy listener ready on {} (UDP+TCP)", kServiceAddr);
  } else {
    SetDNSProxyState(false, "waiting for tunnel stack");
    log_.Warnf("DNS: waiting to start DNS proxy listener on {}", kServiceAddr);
  }
  tunnel_loop_ = std::jthread([this, ctx = ctx, stack, listeners] {
    base::SetThreadName("dns-tunnel");
    RunTunnelLoop(ctx, stack, listeners);
  });
  return {};
}

std::shared_ptr<TunnelStack> DNS::WaitForNewTunnelStack(const base::Context& ctx,
                                                        const void* previous) {
  if (!tunnel_stack_provider_) {
    log_.Warnf("DNS: no tunnel stack provider is available for reconnect");
    return nullptr;
  }
  while (!ctx.Wait(options_.stack_poll)) {
    std::shared_ptr<TunnelStack> stack = tunnel_stack_provider_();
    if (stack && stack->Identity() != previous) {
      log_.Infof("DNS: found replacement stack {} (old: {})", StackText(stack->Identity()),
                 StackText(previous));
      return stack;
    }
  }
  return nullptr;
}

bool DNS::RetryPlatformDNSRegistration(const base::Context& ctx) {
  do {
    if (base::Error err = RegisterPlatformDNS()) {
      log_.Errorf("DNS: platform DNS registration retry failed: {}", err);
    } else if (!options_.dns_manager || !IsPlatformDNSDesired() || IsPlatformDNSRegistered()) {
      return true;
    }
  } while (!ctx.Wait(options_.registration_retry));
  return false;
}

void DNS::RunTunnelLoop(base::Context ctx, std::shared_ptr<TunnelStack> stack,
                        std::shared_ptr<Listeners> listeners) {
  const QueryHandler handler = HandlerOf(*this);
  const ImmediateQueryHandler immediate = ImmediateHandlerOf(*this);
  for (;;) {
    while (!listeners) {
      if (!stack) {
        SetDNSProxyState(false, "waiting for tunnel stack");
        stack = WaitForNewTunnelStack(ctx, nullptr);
        if (!stack) {
          log_.Debugf("DNS: tunnel loop stopped while waiting for a stack");
          return;
        }
        AdoptStack(stack);
      }
      log_.Debugf("DNS: tunnel loop opening listeners on stack {}", StackText(stack->Identity()));
      base::Result<std::shared_ptr<Listeners>> opened = OpenDNSProxyListeners(ctx, stack);
      if (!opened.ok()) {
        if (ctx.Done()) {
          log_.Debugf("DNS: tunnel loop stopped while opening listeners");
          return;
        }
        SetDNSProxyState(false, opened.error().Message());
        log_.Errorf("DNS proxy listener setup failed: {}", opened.error());
        log_.Infof("DNS: waiting for a stack after listener failure");
        stack = WaitForNewTunnelStack(ctx, stack->Identity());
        if (!stack) {
          log_.Debugf("DNS: tunnel loop stopped while waiting for a stack");
          return;
        }
        AdoptStack(stack);
        continue;
      }
      listeners = *opened;
      if (base::Error err = PublishDNSProxyListeners(listeners)) {
        log_.Errorf("DNS: platform DNS registration failed: {}", err);
      }
      log_.Infof("DNS: DNS proxy listener ready on {} (UDP+TCP)", kServiceAddr);
    }
    if (options_.dns_manager && IsPlatformDNSDesired() && !IsPlatformDNSRegistered()) {
      if (!RetryPlatformDNSRegistration(ctx)) {
        listeners->CloseAndWait();
        return;
      }
    }
    if (ctx.Done()) {
      listeners->CloseAndWait();
      return;
    }
    listeners->pool = NewPool();
    listeners->tcp_serving =
        ServeTCP(ctx, *listeners->tcp, handler, log_, options_.tcp_deadline, listeners->pool);
    ServeUDP(ctx, *listeners->udp, handler, immediate, log_, *listeners->pool, UDPReaders());
    {
      base::MutexLock lock(tunnel_mu_);
      if (tunnel_listeners_ == listeners) tunnel_listeners_.reset();
    }
    listeners->CloseAndWait();
    if (ctx.Done()) {
      SetDNSProxyState(false, "");
      log_.Debugf("DNS: tunnel loop stopped after the UDP listener closed");
      return;
    }
    listeners.reset();
    SetDNSProxyState(false, "listener stopped; waiting for replacement tunnel stack");
    log_.Infof("DNS: listener on stack {} stopped; waiting for replacement",
               StackText(IdentityOf(stack)));
    stack = WaitForNewTunnelStack(ctx, IdentityOf(stack));
    if (!stack) {
      log_.Debugf("DNS: tunnel loop stopped while waiting for replacement");
      return;
    }
    log_.Infof("DNS: reconnecting DNS proxy listeners on stack {}", StackText(stack->Identity()));
    AdoptStack(stack);
  }
}

void DNS::StopTunnel() {
  {
    base::MutexLock lock(tunnel_mu_);
    if (!tunnel_running_ && !tunnel_loop_.joinable()) return;
    tunnel_running_ = false;
  }
  if (base::Error err = UnregisterPlatformDNSWithRetry()) {
    log_.Errorf("DNS: failed to remove platform DNS entry: {}", err);
  }
  if (tunnel_cancel_) tunnel_cancel_();
  tunnel_cancel_ = nullptr;
  std::shared_ptr<Listeners> service;
  {
    base::MutexLock lock(tunnel_mu_);
    service = std::move(tunnel_listeners_);
    dns_proxy_ready_ = false;
    dns_proxy_last_error_.clear();
  }
  if (service) service->Close();
  std::shared_ptr<Listeners> node;
  base::CancelFunc node_cancel;
  {
    base::MutexLock lock(node_mu_);
    node = std::move(node_listeners_);
    node_cancel = std::move(node_cancel_);
    node_cancel_ = nullptr;
    stack_.reset();
    tunnel_node_addr_ = base::Addr();
  }
  if (node_cancel) node_cancel();
  if (node) node->CloseAndWait();
  if (tunnel_loop_.joinable()) tunnel_loop_.join();
}

base::Result<bool> DNS::BindTunnelAddress(const base::Prefix& prefix) {
  const base::Addr addr = prefix.Addr();
  if (!prefix.IsValid() || !addr.IsValid()) {
    return base::Errorf("invalid tunnel prefix {}", prefix);
  }
  std::shared_ptr<Listeners> old;
  base::CancelFunc old_cancel;
  std::shared_ptr<TunnelStack> stack;
  {
    base::MutexLock lock(node_mu_);
    if (addr == tunnel_node_addr_) return false;
    old = std::move(node_listeners_);
    old_cancel = std::move(node_cancel_);
    node_cancel_ = nullptr;
    tunnel_node_addr_ = addr;
    stack = stack_;
  }
  if (old_cancel) old_cancel();
  if (old) old->CloseAndWait();
  if (!stack) return true;
  if (base::Error err = OpenNodeListeners(stack, addr)) return err;
  return true;
}

// The node address's pair on stack, replacing none; the address must still be current.
base::Error DNS::OpenNodeListeners(const std::shared_ptr<TunnelStack>& stack,
                                   const base::Addr& addr) {
  const base::AddrPort local(addr, kNodeAddrPort);
  const std::vector<platstack::Direction> both = {plattun::kDirectionInbound,
                                                  plattun::kDirectionOutbound};
  auto listeners = std::make_shared<Listeners>();
  base::Result<std::unique_ptr<platstack::PacketConn>> udp =
      stack->ListenUDP(base::Background(), local, both);
  if (!udp.ok()) return base::Errorf("DNS node-IP UDP listen {}: {}", local, udp.error());
  listeners->udp = std::move(*udp);
  base::Result<std::unique_ptr<platstack::Listener>> tcp =
      stack->ListenTCP(base::Background(), local, both);
  if (!tcp.ok()) {
    listeners->Close();
    return base::Errorf("DNS node-IP TCP listen {}: {}", local, tcp.error());
  }
  listeners->tcp = std::move(*tcp);
  log_.Infof("DNS: binding tunnel node-IP server on {} (UDP+TCP)", local);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  const QueryHandler handler = HandlerOf(*this);
  const ImmediateQueryHandler immediate = ImmediateHandlerOf(*this);
  Listeners* raw = listeners.get();
  {
    base::MutexLock lock(node_mu_);
    if (tunnel_node_addr_ != addr || stack_ != stack) {
      lock.Unlock();
      cancel();
      listeners->Close();
      return {};
    }
    node_listeners_ = listeners;
    node_cancel_ = cancel;
    raw->pool = NewPool();
    raw->tcp_serving = ServeTCP(ctx, *raw->tcp, handler, log_, options_.tcp_deadline, raw->pool);
    raw->udp_task = std::jthread([this, ctx = ctx, raw, handler, immediate] {
      base::SetThreadName("dns-node-udp");
      ServeUDP(ctx, *raw->udp, handler, immediate, log_, *raw->pool, UDPReaders());
    });
  }
  return {};
}

// A new stack under an unchanged node address: its pair moves to the new stack too, so that
// peers reach this node's DNS service whenever an address and a stack are known.
void DNS::AdoptStack(const std::shared_ptr<TunnelStack>& stack) {
  StoreStack(stack);
  std::shared_ptr<Listeners> old;
  base::CancelFunc old_cancel;
  base::Addr addr;
  {
    base::MutexLock lock(node_mu_);
    addr = tunnel_node_addr_;
    old = std::move(node_listeners_);
    old_cancel = std::move(node_cancel_);
    node_cancel_ = nullptr;
  }
  if (old_cancel) old_cancel();
  if (old) old->CloseAndWait();
  if (!addr.IsValid()) return;
  if (base::Error err = OpenNodeListeners(stack, addr)) {
    log_.Errorf("DNS: failed to bind tunnel address {}: {}", addr, err);
  }
}

}  // namespace cv::component::dns
