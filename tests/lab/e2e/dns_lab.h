// The DNS lab on the end-to-end lab: a LAN "corp" behind node b, whose resolver is dnsmasq, and
// unbound on the wan as a's host resolver.
//
//   b lan1 10.20.0.1/24 | lan 10.20.0.53 dnsmasq: corp.example (local TTL 300)
//                       |     10.20.0.54 dns_server.py, forging: dnsmasq forwards
//                       |                forged.corp.example to it
//   wan 198.18.0.53 unbound: example.org (a's /etc/resolv.conf names only it)
//
// The organisation lets every other node reach "corp" (policy "<serial>-to-corp") and hands every
// node the DNS fact that b relays corp.example for it. Everything goes with the lab.
//
//   auto dns = e2e::DNSLab::Create();                 // in a test: ASSERT_TRUE(dns.ok())
//   ASSERT_FALSE((*dns)->StartAB());
//   auto out = (*dns)->Dig(e2e::kA, {"db.corp.example"});
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tests/lab/e2e/e2e_fixture.h"
#include "tests/lab/netns.h"
#include "tests/lab/process.h"

namespace cv::lab::e2e {

inline constexpr char kLanNetwork[] = "corp";
inline constexpr char kLanDomain[] = "corp.example";
inline constexpr char kLanPrefix[] = "10.20.0.0/24";
inline constexpr char kLanDnsmasq[] = "10.20.0.53";
inline constexpr char kLanForger[] = "10.20.0.54";
inline constexpr char kForgedDomain[] = "forged.corp.example";
// Where the forging server points every name under kForgedDomain: outside kLanPrefix.
inline constexpr char kForgedAddress[] = "203.0.113.7";
inline constexpr char kDbAddress[] = "10.20.0.10";      // db.corp.example
inline constexpr char kBigName[] = "big.corp.example";  // a TXT answer of about 700 bytes
inline constexpr char kUnbound[] = "198.18.0.53";
inline constexpr char kUnboundName[] = "example.org";
inline constexpr char kUnboundAddress[] = "198.18.0.80";
inline constexpr char kServiceAddress[] = "100.100.0.53";

class DNSLab {
 public:
  static base::Result<std::unique_ptr<DNSLab>> Create(std::string log_level = "debug");
  ~DNSLab();
  DNSLab(const DNSLab&) = delete;
  DNSLab& operator=(const DNSLab&) = delete;

  Lab& lab() { return *lab_; }
  const Lab& lab() const { return *lab_; }
  const Netns& Lan() const { return *lan_; }

  // Starts a and b, waits for their tunnel (direct or relayed) and until a's DNS service answers
  // db.corp.example through b (limit: a watchdog).
  base::Error StartAB(std::chrono::seconds limit = std::chrono::seconds(120));
  // `dig +tries=1 +time=5 @100.100.0.53 <args>` inside node's namespace: its output.
  base::Result<std::string> Dig(int node, const std::vector<std::string>& args) const;
  // How many queries for name (as "example.org." with type) unbound and dnsmasq have logged.
  std::size_t UnboundQueries(const std::string& name, const std::string& type) const;
  std::size_t DnsmasqQueries(const std::string& name, const std::string& type) const;
  const Process& Forger() const { return *forger_; }
  // The "data" of a local API answer (path under /api/v1) from node's daemon, asked with curl
  // inside its namespace.
  base::Result<base::Json> Api(int node, const std::string& method, const std::string& path,
                               const std::string& body = "") const;
  // node's DNS snapshot of its used profile.
  base::Result<base::Json> DNSSnapshot(int node) const;
  // A relay request sent from node from's host to node to's tunnel address with the selector of
  // source "node" from's serial and network "corp" (tests/support/dns/relay_client.py): its
  // output, "rcode=..." and the answers.
  base::Result<std::string> RelayRequest(int from, int to, const std::string& name,
                                         const std::string& type, bool trace = false) const;

  // From now on node's manifest lacks these node and policy ids ("E2E-A", "E2E-A-to-corp"), sent
  // to it at once; empty: the whole manifest again. The node applies it a moment later.
  void ScriptPolicyWithout(int node, const std::vector<std::string>& ids) const;
  // Drops (or, with silent false, lets through again) everything node sends on its underlay
  // except its controller connection: its tunnel and relay traffic is lost.
  base::Error Silence(int node, bool silent) const;

 private:
  DNSLab() = default;
  base::Error Build(std::string log_level);
  base::Error StartLanServers();

  std::string dir_;
  std::unique_ptr<Lab> lab_;
  std::unique_ptr<Netns> lan_;
  std::unique_ptr<Process> dnsmasq_;
  std::unique_ptr<Process> forger_;
  std::unique_ptr<Process> unbound_;
};

}  // namespace cv::lab::e2e
