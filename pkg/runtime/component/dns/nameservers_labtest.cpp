// The simple store and the plain exchange against real servers in a namespace of their own:
// two unbound instances with split domains and the scriptable Python server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pkg/dnsmsg/client.h"
#include "pkg/dnsmsg/codec.h"
#include "pkg/dnsmsg/dns_types.h"
#include "pkg/runtime/component/dns/dns_testing.h"
#include "pkg/runtime/component/dns/nameserver_testing.h"
#include "pkg/runtime/component/dns/plain_exchange.h"
#include "pkg/runtime/component/dns/simple_store.h"
#include "tests/lab/netns.h"
#include "tests/lab/process.h"
#include "tests/testsupport/temp_dir.h"

namespace cv::component::dns {
namespace nameservers_labtest {

namespace fs = std::filesystem;
using testing::Query;
using testing::Upstream;

constexpr const char* kUnboundA = "10.53.0.1";  // corp.example.
constexpr const char* kUnboundB = "10.53.0.2";  // dept.corp.example.
constexpr const char* kPythonC = "10.53.0.3";   // everything else
constexpr const char* kPythonD = "10.53.0.4";   // scripted misbehaviour

fs::path SourceDir() { return fs::path(__FILE__).parent_path(); }

void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string UnboundConfig(const fs::path& dir, const std::string& addr, const std::string& zone,
                          const std::vector<std::string>& data) {
  std::string conf = "server:\n  interface: " + addr +
                     "\n  port: 53\n  access-control: 0.0.0.0/0 allow\n  username: \"\"\n"
                     "  chroot: \"\"\n  directory: \"" +
                     dir.string() +
                     "\"\n  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n"
                     "  log-queries: yes\n  do-ip6: no\n  do-not-query-localhost: yes\n"
                     "  local-zone: \"" +
                     zone + "\" static\n";
  for (const std::string& d : data) conf += "  local-data: \"" + d + "\"\n";
  return conf + "remote-control:\n  control-enable: no\n";
}

class NameserversLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = lab::LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(temp_.ok());
    auto ns = lab::Netns::Create("dnsns");
    ASSERT_TRUE(ns.ok()) << ns.error().Message();
    ns_ = std::move(*ns);
    ASSERT_FALSE(ns_->IpBatch({"link set lo up", "addr add 10.53.0.1/32 dev lo",
                               "addr add 10.53.0.2/32 dev lo", "addr add 10.53.0.3/32 dev lo",
                               "addr add 10.53.0.4/32 dev lo"}));

    WriteFile(dir_ / "a.conf", UnboundConfig(dir_, kUnboundA, "corp.example.",
                                             {"host.dept.corp.example. 60 IN A 192.168.50.1",
                                              "db.corp.example. 60 IN A 10.1.0.5"}));
    WriteFile(dir_ / "b.conf", UnboundConfig(dir_, kUnboundB, "dept.corp.example.",
                                             {"host.dept.corp.example. 60 IN A 192.168.60.1"}));
    WriteFile(dir_ / "c.json", R"({"default": {"records": ["@ 60 IN A 10.1.0.33"]}})");
    WriteFile(dir_ / "d.json", R"({"names": {
      "servfail.test.": {"rcode": "SERVFAIL"},
      "tc.test.": {"tc": true, "records": ["@ 60 IN A 10.1.0.44"]},
      "silent.test.": {"silent": true},
      "wrongid.test.": {"first": "wrong-id", "records": ["@ 60 IN A 10.1.0.45"]},
      "wrongq.test.": {"first": "wrong-question", "records": ["@ 60 IN A 10.1.0.46"]}}})");
    unbound_a_ = Start({"unbound", "-d", "-c", (dir_ / "a.conf").string()}, "start of service");
    unbound_b_ = Start({"unbound", "-d", "-c", (dir_ / "b.conf").string()}, "start of service");
    const std::string server =
        (SourceDir() / "../../../../tests/support/dns/dns_server.py").string();
    python_c_ = Start({"/usr/bin/python3", server, "--listen", std::string(kPythonC) + ":53",
                       "--script", (dir_ / "c.json").string()},
                      "dns server listening");
    python_d_ = Start({"/usr/bin/python3", server, "--listen", std::string(kPythonD) + ":53",
                       "--script", (dir_ / "d.json").string()},
                      "dns server listening");
  }

  void TearDown() override {
    unbound_a_.reset();
    unbound_b_.reset();
    python_c_.reset();
    python_d_.reset();
    ns_.reset();
  }

  std::unique_ptr<lab::Process> Start(std::vector<std::string> argv, const char* ready) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns_->name()});
    auto p = lab::Process::Start(argv);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (!p.ok()) return nullptr;
    auto line = (*p)->AwaitLine(ready);
    EXPECT_TRUE(line.ok()) << argv[4] << ": " << (*p)->Output();
    return std::move(*p);
  }

  struct Resolved {
    std::optional<dnsmsg::Message> reply;
    std::vector<std::string> steps;
  };

  // Resolves inside the namespace with a simple store over the plain exchange.
  Resolved Resolve(const std::vector<Nameserver>& list, const dnsmsg::Message& query) {
    Resolved out;
    base::Error ran = ns_->Run([&] {
      auto store = NewSimpleNameserverStore(ExchangeWithNameserver);
      store->Update({"any", ""}, list);
      QueryTrace trace;
      out.reply = store->Resolve(base::Background(), query, &trace).reply;
      if (!trace.resolver.empty()) out.steps = trace.resolver.back().steps;
    });
    EXPECT_FALSE(ran) << ran.Message();
    return out;
  }

  testsupport::TempDir temp_{"cv-dnslab"};
  const fs::path dir_ = temp_.path();
  std::unique_ptr<lab::Netns> ns_;
  std::unique_ptr<lab::Process> unbound_a_, unbound_b_, python_c_, python_d_;
};

const std::vector<base::Prefix> kAllowed = {base::MustParsePrefix("10.1.0.0/16")};

std::string Label(const char* addr) { return std::string(addr) + ":53"; }

TEST_F(NameserversLab, SplitDomainsAskLongestMatchFirstAndNxdomainEnds) {
  const std::vector<Nameserver> list = {
      Upstream(Label(kUnboundA), {"corp.example."}, kAllowed),
      Upstream(Label(kUnboundB), {"dept.corp.example."}, kAllowed),
      Upstream(Label(kPythonC), {}, kAllowed)};
  // Both unbound answers lie outside the allowed prefixes: B, then A, then C is asked.
  Resolved r = Resolve(list, Query("host.dept.corp.example."));
  ASSERT_TRUE(r.reply);
  EXPECT_EQ(r.steps, (std::vector<std::string>{Label(kUnboundB) + "=out-of-policy",
                                               Label(kUnboundA) + "=out-of-policy",
                                               Label(kPythonC) + "=answered"}));
  EXPECT_EQ(std::get<dnsmsg::AddressRdata>(r.reply->answer.at(0).data).addr.String(), "10.1.0.33");

  r = Resolve(list, Query("missing.dept.corp.example."));
  ASSERT_TRUE(r.reply);
  EXPECT_EQ(r.reply->header.rcode, dnsmsg::kRcodeNameError);
  EXPECT_EQ(r.steps, std::vector<std::string>{Label(kUnboundB) + "=answered"});
  EXPECT_EQ(python_c_->CountLines("missing.dept"), 0u);

  r = Resolve(list, Query("www.other.example."));
  EXPECT_EQ(r.steps, std::vector<std::string>{Label(kPythonC) + "=answered"});
}

TEST_F(NameserversLab, SearchDomainTryReadsLabelPlusSuffix) {
  Nameserver a = Upstream(Label(kUnboundA));
  a.search_domains = {"corp.example."};
  Resolved r = Resolve({a}, Query("db."));
  ASSERT_TRUE(r.reply);
  EXPECT_EQ(r.steps, std::vector<std::string>{Label(kUnboundA) + "+corp.example.=answered"});
  EXPECT_EQ(r.reply->answer.at(0).name, "db.");
}

TEST_F(NameserversLab, MisbehavingServers) {
  const Nameserver d = Upstream(Label(kPythonD));
  const Nameserver c = Upstream(Label(kPythonC));
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    std::string address;  // of the answer taken
  } cases[] = {
      {"servfail.test.",
       {Label(kPythonD) + "=servfail", Label(kPythonC) + "=answered"},
       "10.1.0.33"},
      {"tc.test.", {Label(kPythonD) + "=answered"}, "10.1.0.44"},
      {"silent.test.", {Label(kPythonD) + "=timeout", Label(kPythonC) + "=answered"}, "10.1.0.33"},
      {"wrongid.test.", {Label(kPythonD) + "=answered"}, "10.1.0.45"},
      {"wrongq.test.", {Label(kPythonD) + "=answered"}, "10.1.0.46"},
  };
  for (const Case& c_ : cases) {
    SCOPED_TRACE(c_.name);
    const std::size_t from = python_d_->LineCount();
    Resolved r = Resolve({d, c}, Query(c_.name, dnsmsg::kDNSTypeA, 0x5151));
    ASSERT_TRUE(r.reply);
    EXPECT_EQ(r.steps, c_.steps);
    EXPECT_EQ(r.reply->header.id, 0x5151);
    EXPECT_EQ(std::get<dnsmsg::AddressRdata>(r.reply->answer.at(0).data).addr.String(), c_.address);
    if (c_.name == "tc.test.") {
      // The server logs before it answers, but its lines reach us on a reader of their own.
      EXPECT_TRUE(python_d_->AwaitLine("query tcp tc.test.", from).ok()) << python_d_->Output();
      EXPECT_EQ(python_d_->CountLines("query udp tc.test.", from), 1u);
      EXPECT_EQ(python_d_->CountLines("query tcp tc.test.", from), 1u);
    }
  }
}

TEST_F(NameserversLab, ClientExchangeOverBothTransports) {
  base::Error ran = ns_->Run([&] {
    for (dnsmsg::Transport t : {dnsmsg::Transport::kUDP, dnsmsg::Transport::kTCP}) {
      base::Result<dnsmsg::Message> r =
          dnsmsg::Exchange(base::Background(), Query("db.corp.example.", dnsmsg::kDNSTypeA, 0x0102),
                           base::MustParseAddrPort(Label(kUnboundA)), t);
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(r->header.id, 0x0102);
      EXPECT_EQ(r->wire.at(0), 0x01);
      EXPECT_EQ(r->wire.at(1), 0x02);
      EXPECT_TRUE(r->header.authoritative);
    }
    // A closed port refuses at once; a cancelled context ends a silent exchange.
    base::Result<dnsmsg::Message> refused =
        dnsmsg::Exchange(base::Background(), Query("db.corp.example."),
                         base::MustParseAddrPort("10.53.0.1:54"), dnsmsg::Transport::kUDP);
    EXPECT_FALSE(refused.ok());
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    base::Result<dnsmsg::Message> cancelled =
        dnsmsg::Exchange(ctx, Query("silent.test."), base::MustParseAddrPort(Label(kPythonD)),
                         dnsmsg::Transport::kUDP);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled));
  });
  EXPECT_FALSE(ran) << ran.Message();
  // unbound saw the query once per transport; its log lines may come after the answers.
  auto first = unbound_a_->AwaitLine("db.corp.example. A IN");
  ASSERT_TRUE(first.ok()) << unbound_a_->Output();
  ASSERT_TRUE(unbound_a_->AwaitLine("db.corp.example. A IN", first->second + 1).ok())
      << unbound_a_->Output();
  EXPECT_EQ(unbound_a_->CountLines("db.corp.example. A IN"), 2u) << unbound_a_->Output();
}

}  // namespace nameservers_labtest
}  // namespace cv::component::dns
