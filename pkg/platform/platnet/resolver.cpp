// Host-name resolution with the system resolver on the executor. Asio runs getaddrinfo on its
// resolver worker; cancelling abandons the lookup, so the caller's wait ends with its context.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <set>

#include "base/executor.h"
#include "pkg/platform/platnet/host_ops.h"

namespace cv::platnet {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Lookup {
  explicit Lookup(asio::io_context& io) : resolver(asio::make_strand(io)) {}

  tcp::resolver resolver;
  bool finished = false;  // on the resolver's strand
  std::promise<std::pair<boost::system::error_code, tcp::resolver::results_type>> result;
};

base::Error LookupError(const std::string& host, const boost::system::error_code& code) {
  if (code == asio::error::host_not_found || code == asio::error::host_not_found_try_again) {
    return base::Errorf("lookup {}: no such host", host);
  }
  return base::Errorf("lookup {}: {}", host, code.message());
}

}  // namespace

base::Result<std::vector<base::Addr>> LookupHost(const base::Context& ctx,
                                                 const std::string& host) {
  if (ctx.Done()) return base::Errorf("lookup {}: {}", host, ctx.Err());
  auto lookup = std::make_shared<Lookup>(base::Executor::Get().io());
  auto answer = lookup->result.get_future();
  asio::post(lookup->resolver.get_executor(), [lookup, host] {
    // No AI_ADDRCONFIG: every address the name has, whatever this host is configured with.
    lookup->resolver.async_resolve(
        host, "", tcp::resolver::flags(),
        [lookup](const boost::system::error_code& code, tcp::resolver::results_type results) {
          lookup->finished = true;
          lookup->result.set_value({code, std::move(results)});
        });
  });
  base::DoneRegistration on_done = ctx.OnDone([lookup] {
    asio::post(lookup->resolver.get_executor(), [lookup] {
      if (!lookup->finished) lookup->resolver.cancel();
    });
  });
  auto [code, results] = answer.get();
  on_done.Reset();

  if (ctx.Done()) return base::Errorf("lookup {}: {}", host, ctx.Err());
  if (code) return LookupError(host, code);
  std::vector<base::Addr> addresses;
  std::set<base::Addr> seen;
  for (const auto& entry : results) {
    base::Result<base::AddrPort> addr_port =
        base::FromSockAddr(entry.endpoint().data(), entry.endpoint().size());
    if (!addr_port.ok()) continue;
    base::Addr addr = addr_port->Addr().Unmap();
    if (seen.insert(addr).second) addresses.push_back(std::move(addr));
  }
  return addresses;
}

}  // namespace cv::platnet
