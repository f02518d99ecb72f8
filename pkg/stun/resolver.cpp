#include "pkg/stun/resolver.h"

#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <utility>

#include "base/executor.h"

namespace cv::stun {
namespace {

namespace asio = boost::asio;

class AsioResolver : public Resolver {
 public:
  void Resolve(const std::string& host, Done done) override {
    auto resolver = std::make_shared<asio::ip::udp::resolver>(base::Executor::Get().io());
    resolver->async_resolve(
        host, "",
        [resolver, done = std::move(done)](const boost::system::error_code& ec,
                                           asio::ip::udp::resolver::results_type results) {
          if (ec) {
            done(base::Error::New(ec.message()));
            return;
          }
          std::vector<base::Addr> addrs;
          for (const auto& entry : results) {
            const asio::ip::address a = entry.endpoint().address();
            if (a.is_v4()) {
              addrs.push_back(base::AddrFrom4(a.to_v4().to_bytes()));
            } else {
              addrs.push_back(base::AddrFrom16(a.to_v6().to_bytes()));
            }
          }
          done(std::move(addrs));
        });
  }
};

}  // namespace

std::shared_ptr<Resolver> NewAsioResolver() { return std::make_shared<AsioResolver>(); }

base::Result<base::Addr> PickAddress(const std::vector<base::Addr>& addrs,
                                     const std::string& network) {
  const base::Addr* first = nullptr;
  for (const base::Addr& raw : addrs) {
    const base::Addr a = raw.Unmap();
    if (network == "udp6" ? a.Is4() : (network == "udp4" && !a.Is4())) continue;
    if (a.Is4() || network == "udp6") return a;
    if (first == nullptr) first = &raw;
  }
  if (first != nullptr) return first->Unmap();
  return base::Error::New("no suitable address found");
}

}  // namespace cv::stun
