#include "pkg/platform/platnet/dialer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/executor.h"
#include "logging/config.h"
#include "logging/test_capture.h"
#include "pkg/platform/platnet/fake_excluded_routes_testing.h"
#include "pkg/platform/platnet/fake_provider_testing.h"
#include "pkg/platform/platnet/logger.h"
#include "pkg/platform/platnet/stateful_manager.h"

namespace cv::platnet {
namespace {

using testing::Decision;
using testing::FakeExcludedRoutes;
using testing::FakeProvider;

const base::Addr kRelay = base::MustParseAddr("198.51.100.1");

class FakeConn : public Conn {
 public:
  FakeConn(base::Error close_error, std::atomic<int>* closes)
      : close_error_(std::move(close_error)), closes_(closes) {}
  boost::asio::ip::tcp::socket& Socket() override { return socket_; }
  base::Error Close() override {
    ++*closes_;
    if (closed_.exchange(true)) return base::Error::New("use of closed network connection");
    return close_error_;
  }

 private:
  boost::asio::ip::tcp::socket socket_{base::Executor::Get().io()};
  base::Error close_error_;
  std::atomic<int>* closes_;
  std::atomic<bool> closed_{false};
};

struct DialRecord {
  std::string network;
  base::AddrPort remote;
  std::optional<base::AddrPort> local;
};

int CountOf(const std::string& text, std::string_view needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.Init();
    SetPackageLogger(logging::NewLogger("Underlay"));
    provider_->SetRoute(kRelay, Decision("198.51.100.1", "eth0", "192.168.1.20", "192.168.1.1"));
    manager_ = NewStatefulManager(provider_, DefaultConfig(),
                                  Resolver(&manager_lookups_, &manager_resolver_fails_));
  }
  void TearDown() override {
    SetPackageLogger(logging::Logger());
    logging::SetLevel(logging::kInfoLevel);
  }

  // relay.example.com has an IPv6 address without a route and then kRelay.
  LookupHostFunc Resolver(std::atomic<int>* lookups, const std::atomic<bool>* fails) {
    return [lookups, fails](const base::Context&,
                            const std::string& host) -> base::Result<std::vector<base::Addr>> {
      ++*lookups;
      if (host != "relay.example.com" || *fails) {
        return base::Errorf("lookup {}: no such host", host);
      }
      return std::vector<base::Addr>{base::MustParseAddr("2001:db8::7"), kRelay};
    };
  }

  DialSteps Steps() {
    DialSteps steps;
    steps.lookup_host = Resolver(&dialer_lookups_, &dialer_resolver_fails_);
    steps.dial = [this](const base::Context& ctx, const DialConfig& config,
                        std::string_view network,
                        const base::AddrPort& remote) -> base::Result<std::unique_ptr<Conn>> {
      dials_.push_back({std::string(network), remote, config.local_address});
      if (dial_error_) return dial_error_;
      if (ctx.Done()) return base::Errorf("dial tcp {}: {}", remote, ctx.Err());
      auto conn = std::make_unique<FakeConn>(close_error_, &closes_);
      last_conn_ = conn.get();
      return std::unique_ptr<Conn>(std::move(conn));
    };
    return steps;
  }

  std::unique_ptr<Dialer> NewDialer(bool with_excluded_routes = true) {
    return std::make_unique<Dialer>(manager_, with_excluded_routes ? excluded_ : nullptr, Steps());
  }

  logging::test::LogCapture capture_;
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<FakeExcludedRoutes> excluded_ = std::make_shared<FakeExcludedRoutes>();
  std::atomic<int> manager_lookups_{0};
  std::atomic<int> dialer_lookups_{0};
  std::atomic<bool> manager_resolver_fails_{false};
  std::atomic<bool> dialer_resolver_fails_{false};
  std::atomic<int> closes_{0};
  std::vector<DialRecord> dials_;
  base::Error dial_error_;
  base::Error close_error_;
  Conn* last_conn_ = nullptr;
};

TEST_F(DialerTest, DialsTheLeasedAddressFromTheRouteSource) {
  logging::SetLevel(logging::kDebugLevel);
  base::Result<std::unique_ptr<Conn>> conn =
      NewDialer()->DialContext(base::Background(), "tcp", "relay.example.com:443");
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  ASSERT_EQ(dials_.size(), 1u);
  EXPECT_EQ(dials_[0].network, "tcp");
  EXPECT_EQ(dials_[0].remote, base::MustParseAddrPort("198.51.100.1:443"))
      << "the address whose route was leased, not a second lookup of the name";
  EXPECT_EQ(dials_[0].local, base::MustParseAddrPort("192.168.1.20:0"));
  EXPECT_EQ(dialer_lookups_, 1);
  EXPECT_EQ(excluded_->acquired(),
            std::vector<base::Prefix>{base::MustParsePrefix("198.51.100.1/32")});
  EXPECT_NE(conn->get(), last_conn_) << "wrapped, so that Close gives the lease back";

  EXPECT_FALSE((*conn)->Close());
  EXPECT_EQ(excluded_->active(), 0);
  EXPECT_EQ((*conn)->Close().Message(), "use of closed network connection");
  EXPECT_EQ(excluded_->releases(), 1) << "released once";
  const std::string log = capture_.Console();
  EXPECT_EQ(CountOf(log, "Acquired excluded route for underlay target 198.51.100.1/32"), 1);
  EXPECT_EQ(CountOf(log,
                    "Dialing relay.example.com:443 over underlay route eth0 "
                    "src=192.168.1.20 gw=192.168.1.1"),
            1);
}

TEST_F(DialerTest, WithoutExcludedRoutesTheConnectionIsThePlainOne) {
  base::Result<std::unique_ptr<Conn>> conn =
      NewDialer(false)->DialContext(base::Background(), "tcp4", "198.51.100.1:80");
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ(conn->get(), last_conn_);
  EXPECT_TRUE(excluded_->acquired().empty());
}

TEST_F(DialerTest, FailuresReleaseTheLease) {
  struct Case {
    std::string name;
    RouteDecision route;
    base::Error dial_error;
    bool cancel;
    std::string want_error;
  };
  RouteDecision no_source = Decision("198.51.100.1", "eth0", "192.168.1.20");
  no_source.source_address = base::Addr();
  const Case cases[] = {
      {"route without source", no_source, {}, false, "route has no source address"},
      {"connect refused", Decision("198.51.100.1", "eth0", "192.168.1.20"),
       base::Error::New("connection refused"), false, "connection refused"},
      {"caller's context cancelled",
       Decision("198.51.100.1", "eth0", "192.168.1.20"),
       {},
       true,
       "dial tcp 198.51.100.1:80: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_->SetRoute(kRelay, c.route);
    dial_error_ = c.dial_error;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    if (c.cancel) cancel();
    base::Result<std::unique_ptr<Conn>> conn =
        NewDialer()->DialContext(ctx, "tcp", "198.51.100.1:80");
    cancel();
    EXPECT_EQ(conn.error().Message(), c.want_error);
    EXPECT_EQ(excluded_->active(), 0) << "the lease is back, released with a live context";
  }
}

TEST_F(DialerTest, LeaseRefusalsAndUnsupportedHosts) {
  excluded_->acquire_error = base::Error::New("refused");
  EXPECT_EQ(
      NewDialer()->DialContext(base::Background(), "tcp", "198.51.100.1:80").error().Message(),
      "acquire excluded route for 198.51.100.1/32: refused");
  EXPECT_TRUE(dials_.empty()) << "nothing dialled";

  excluded_->acquire_error = base::Errorf("route manager: {}", ErrExcludedRoutesNotSupported);
  std::unique_ptr<Dialer> dialer = NewDialer();
  for (int i = 0; i < 2; ++i) {
    base::Result<std::unique_ptr<Conn>> conn =
        dialer->DialContext(base::Background(), "tcp", "198.51.100.1:80");
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    EXPECT_EQ(conn->get(), last_conn_) << "no lease, no wrapper";
  }
  const std::string kWarning =
      "Excluded routes are not supported on this platform; route-aware dials will continue with "
      "socket binding only";
  EXPECT_EQ(CountOf(capture_.Console(), kWarning), 1);
  ASSERT_TRUE(NewDialer()->DialContext(base::Background(), "tcp", "198.51.100.1:80").ok());
  EXPECT_EQ(CountOf(capture_.Console(), kWarning), 2) << "once per dialer";
}

TEST_F(DialerTest, ResolutionAndRouteErrors) {
  std::unique_ptr<Dialer> dialer = NewDialer();
  EXPECT_EQ(
      dialer->DialContext(base::Background(), "tcp", "nowhere.example.com:80").error().Message(),
      "resolve nowhere.example.com: lookup nowhere.example.com: no such host");
  EXPECT_EQ(dialer->DialContext(base::Background(), "tcp6", "198.51.100.1:80").error().Message(),
            "target 198.51.100.1 does not match network tcp6");
  // One prefix for an address; a host name's names the name and then the address that failed.
  EXPECT_EQ(dialer->DialContext(base::Background(), "tcp", "203.0.113.1:80").error().Message(),
            "route to 203.0.113.1: no underlay route found");
  EXPECT_EQ(dialer->DialContext(base::Background(), "tcp", "[2001:db8::9]:80").error().Message(),
            "route to 2001:db8::9: no underlay route found");
  EXPECT_EQ(
      dialer->DialContext(base::Background(), "tcp6", "relay.example.com:443").error().Message(),
      "route to relay.example.com: route to 2001:db8::7: no underlay route found");
  EXPECT_EQ(dialer->DialContext(base::Background(), "tcp", "198.51.100.1").error().Message(),
            "address 198.51.100.1: missing port in address");
  EXPECT_TRUE(dials_.empty());
  EXPECT_TRUE(excluded_->acquired().empty());
}

TEST_F(DialerTest, CloseReportsBothFailures) {
  close_error_ = base::Error::New("close failed");
  excluded_->release_error = base::Error::New("release failed");
  base::Result<std::unique_ptr<Conn>> conn =
      NewDialer()->DialContext(base::Background(), "tcp", "198.51.100.1:80");
  ASSERT_TRUE(conn.ok());
  base::Error closed = (*conn)->Close();
  EXPECT_EQ(closed.Message(),
            "close failed\nrelease excluded route for 198.51.100.1: release failed");
  EXPECT_TRUE(closed.Is(excluded_->release_error));
}

TEST(HostPrefixTest, HostRoutesOfTargets) {
  EXPECT_EQ(HostPrefix(base::MustParseAddr("203.0.113.7"))->String(), "203.0.113.7/32");
  EXPECT_EQ(HostPrefix(base::MustParseAddr("::ffff:203.0.113.7"))->String(), "203.0.113.7/32");
  EXPECT_EQ(HostPrefix(base::MustParseAddr("fe80::1%eth0"))->String(), "fe80::1/128");
  EXPECT_EQ(HostPrefix(base::Addr()).error().Message(), "route has no target address");
}

TEST_F(DialerTest, DialWatchContextWatchesTheRouteOfTheAddress) {
  std::unique_ptr<Dialer> dialer = NewDialer();
  const int lookups_before = provider_->route_calls();
  EXPECT_EQ(dialer->DialWatchContext(base::Background(), "tcp", "relay.example.com:443", nullptr)
                .error()
                .Message(),
            "platnet dial watcher has no callback");
  EXPECT_EQ(provider_->route_calls(), lookups_before);
  EXPECT_TRUE(dials_.empty());

  base::Result<DialResult> result = dialer->DialWatchContext(
      base::Background(), "tcp", "relay.example.com:443", [](const RouteChange&) {});
  ASSERT_TRUE(result.ok()) << result.error().Message();
  ASSERT_TRUE(result->stop_watch);
  EXPECT_EQ(result->route.target, kRelay);
  EXPECT_GT(manager_lookups_, 0) << "the watch looks the name up through the manager";
  result->stop_watch();
  EXPECT_FALSE(result->conn->Close());

  // The watch cannot start: the new connection is closed and its lease released.
  manager_resolver_fails_ = true;
  const int closes = closes_;
  base::Result<DialResult> unwatched = dialer->DialWatchContext(
      base::Background(), "tcp", "relay.example.com:443", [](const RouteChange&) {});
  EXPECT_EQ(unwatched.error().Message(),
            "resolve relay.example.com: lookup relay.example.com: no such host");
  EXPECT_EQ(closes_, closes + 1);
  EXPECT_EQ(excluded_->active(), 0);
}

}  // namespace
}  // namespace cv::platnet
