// The end-to-end lab: three corvad daemons, each in a network namespace of its own, with the test
// controller, the test relay and coturn on a wan between them.
//
//   a wlan0 10.1.0.2 | nat-a 10.1.0.1, 198.18.1.1 | wan 198.18.1.254 ... 198.18.2.254, 198.18.3.254
//   b eth0 10.2.0.2  | nat-b 10.2.0.1, 198.18.2.1 |  (controller, relay, coturn on 198.18.0.1)
//   c eth0 198.18.3.1 on the wan itself
//
// nat-a and nat-b masquerade what leaves towards the wan (ports preserved where free) and drop
// unsolicited UDP, as home routers do. Every node names the servers through /etc/netns/<ns>/hosts
// and keeps its DNS in /etc/netns/<ns>/resolv.conf (`ip netns exec` mounts both); each daemon has
// its own folders, UAPI socket folder (a private /run) and tunnel name corva0-2. The controller's
// organisation provisions and registers all three and hands each the others as tunnel peers with
// the keys they reported. Everything made here goes when the lab does, also when a test fails.
//
//   auto lab = e2e::Lab::Create();                     // in a test: ASSERT_TRUE(lab.ok())
//   ASSERT_FALSE((*lab)->StartAll());
//   auto row = (*lab)->AwaitPeer(e2e::kA, e2e::kB, e2e::LinkIs("direct"));
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tests/lab/command.h"
#include "tests/lab/coturn.h"
#include "tests/lab/netns.h"
#include "tests/lab/process.h"

namespace cv::testcontroller {
class TestController;
}

namespace cv::lab::e2e {

enum NodeIndex : int { kA = 0, kB = 1, kC = 2 };
inline constexpr int kNodes = 3;

struct NodeSpec {
  const char* side;            // "a"
  const char* serial;          // "E2E-A"
  const char* name;            // "node-a"
  const char* tunnel_address;  // "100.80.0.1"
  const char* interface;       // "corva0"
  const char* lan;             // its underlay link
  const char* underlay;        // its underlay address
};
extern const std::array<NodeSpec, kNodes> kNodeSpecs;

// The controller's view of one tunnel peer, from the newest Status a node sent.
struct PeerRow {
  bool is_link_up = false;
  std::string link_type;  // "direct", "relay" or empty
  std::string endpoint;
};
using PeerCheck = std::function<bool(const PeerRow&)>;
PeerCheck LinkIs(std::string link_type);

struct LabOptions {
  std::string log_level = "debug";  // of the daemons
  // a and b behind their NATs; else nat-a and nat-b only route, and every path is direct.
  bool nat = true;
  // Signed peers without a daemon ("SYN-0000", ...) that the controller hands every node.
  int synthetic_peers = 0;
  // Keys added to the controller's organisation record (tests/support/controller/organization.py):
  // "policies" in place of one from every node to every other ([{"src": "E2E-A", "dst": "E2E-B",
  // "connectivityClass": "selectable"}, ...]), "networks", "dns", "searchDomains".
  base::Json organization = base::Json::object();
  // Nodes the controller leaves unregistered (their agents show the join flow) until the test
  // sends "register <serial>".
  std::vector<int> unjoined = {};
};

// How a node's daemon serves its local API.
struct DaemonEndpoint {
  std::string socket;  // "http://127.0.0.1:5180"; empty: the unix socket in the node's folder
  bool ui = false;     // serve the web UI there too
};

class Lab {
 public:
  // The daemons log at log_level.
  static base::Result<std::unique_ptr<Lab>> Create(std::string log_level = "debug");
  static base::Result<std::unique_ptr<Lab>> Create(const LabOptions& options);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  // Starts the daemon of a node; the first start also waits until the controller provisioned it.
  base::Error Start(int node);
  // All three, one after the other (the organisation hands out identities in order).
  base::Error StartAll();
  // Stops the daemon (SIGTERM) and waits until it has exited.
  base::Error Stop(int node);
  // The daemon's corvad.env from its next Start on: lines of flag variables such as
  // "CV_INVENTORY_SCAN=local-node".
  void SetConfigEnv(int node, std::string text);
  // The daemon's endpoint from its next Start on; Corva uses it as well.
  void SetEndpoint(int node, DaemonEndpoint endpoint);
  // The command-line client of this build run in the node's namespace on its daemon's socket
  // (it prints its errors on standard output); an error only when it could not be started.
  base::Result<CommandResult> Corva(int node, const std::vector<std::string>& args) const;

  const Netns& Node(int node) const { return *nodes_[node]; }
  const Netns& Nat(int node) const { return *nats_[node]; }  // a or b
  const Netns& Wan() const { return *wan_; }
  // A path in the node's own folder ("state/wg.json", "wg-socket").
  std::string NodePath(int node, const std::string& name) const;
  // The running daemon's process id, or -1.
  pid_t DaemonPid(int node) const;
  // What the node's daemons wrote so far: the log files and their output.
  std::string Logs(int node) const;
  // The last part of each node's logs on standard output, for a failed test.
  void PrintLogTails(std::initializer_list<int> nodes = {kA, kB, kC}) const;

  // The row for peer in the newest Status the controller got from node, if any.
  std::optional<PeerRow> Peer(int node, int peer) const;
  // How many peer rows the newest Status the controller got from node holds.
  std::size_t PeerCount(int node) const;
  // Waits until that row passes check; the last row seen in the error otherwise. limit is a
  // watchdog against hanging, not a measured time: a node whose first STUN binding went
  // unanswered on a loaded machine tries again only 30-90 s later, and a direct path needs both.
  base::Result<PeerRow> AwaitPeer(int node, int peer, const PeerCheck& check,
                                  std::chrono::seconds limit = std::chrono::seconds(240)) const;
  // The "tunnelInterface" section of the newest Report of node, or null.
  base::Json ReportedInterface(int node) const;
  // Waits for a Report of node, at event index from or later, whose section passes check.
  base::Result<base::Json> AwaitReportedInterface(
      int node, std::size_t from, const std::function<bool(const base::Json&)>& check) const;
  std::size_t ControllerEventCount() const;
  // Waits for a Report of node, at event index from or later, whose properties pass check; gives
  // those properties.
  base::Result<base::Json> AwaitReport(int node, std::size_t from,
                                       const std::function<bool(const base::Json&)>& check) const;
  // One command line to the test controller ("manifest E2E-B [...]").
  void SendToController(const std::string& command) const;

  // The public address and port at which nat (a or b) maps its node's datagrams to the other
  // NAT, from conntrack; empty when it has no such flow.
  std::string NatMapping(int nat) const;
  // Drops (or, with cut false, lets through again) UDP between the two NATs in the wan.
  base::Error CutUdpBetweenNats(bool cut) const;

 private:
  Lab() = default;
  base::Error Build();
  base::Error BuildNetwork();
  base::Error WriteEtcFiles();
  base::Error StartServers();
  std::string Serial(int conn) const;
  std::string Socket(int node) const;
  std::vector<base::Json> Messages(int node, const std::string& method) const;

  std::string log_level_;
  bool nat_ = true;
  int synthetic_peers_ = 0;
  base::Json organization_extra_ = base::Json::object();
  std::vector<int> unjoined_;
  std::array<DaemonEndpoint, kNodes> endpoints_;
  std::string dir_;  // the lab's folder
  std::vector<std::string> etc_dirs_;
  std::unique_ptr<Netns> wan_;
  std::array<std::unique_ptr<Netns>, kNodes> nodes_;
  std::array<std::unique_ptr<Netns>, 2> nats_;
  std::unique_ptr<testcontroller::TestController> controller_;
  std::unique_ptr<Process> relay_;
  std::unique_ptr<Coturn> coturn_;
  std::array<std::unique_ptr<Process>, kNodes> daemons_;
  std::array<std::string, kNodes> outputs_;  // of daemons that ended
  int provisioned_ = 0;                      // nodes that have their identity
  std::size_t next_provisioned_event_ = 0;
  std::array<std::string, kNodes> config_env_;
};

}  // namespace cv::lab::e2e
