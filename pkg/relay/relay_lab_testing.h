// What the relay lab tests share: a lab CA, the test relay server (tests/support/relay) running
// in a namespace, and relay client nodes, each a cv_relay_lab_node process in its namespace.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tests/lab/command.h"
#include "tests/lab/netns.h"
#include "tests/lab/process.h"
#include "tests/testsupport/temp_dir.h"

namespace cv::relay::testing {

inline constexpr char kRelayHost[] = "relay.lab";

// Python that sends one request to the test relay's control endpoint (argv: URL, body or empty
// for a GET) and prints the answer.
inline constexpr char kControlCallScript[] =
    "import sys, urllib.request\n"
    "opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))\n"
    "body = sys.argv[2].encode() if sys.argv[2] else None\n"
    "print(opener.open(urllib.request.Request(sys.argv[1], data=body),"
    " timeout=60).read().decode())";

inline base::Error WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  if (!out) return base::Errorf("writing {}", path);
  return {};
}

// A CA in dir/name with the relay's server certificate (for hosts: "H" or "H1,H2,...") and one
// certificate per serial.
inline base::Error MakeLabCA(const testsupport::TempDir& dir, std::string_view name,
                             const std::vector<std::string>& serials,
                             const std::string& hosts = kRelayHost) {
  std::vector<std::string> argv = {"sh", CV_RELAY_SUPPORT_DIR "/lab_ca.sh", dir.File(name), hosts};
  argv.insert(argv.end(), serials.begin(), serials.end());
  base::Result<std::string> made = lab::RunChecked(argv);
  return made.ok() ? base::Error() : made.error();
}

// The node address of a serial as the relay sees it, computed by Python's hashlib.
inline std::string AddressOf(const std::string& serial) {
  base::Result<std::string> out = lab::RunChecked(
      {"/usr/bin/python3", "-c",
       "import base64, hashlib, sys\n"
       "print(base64.b64encode(hashlib.blake2s(sys.argv[1].encode()).digest()).decode())",
       serial});
  return out.ok() ? std::string(base::TrimSpace(*out)) : "";
}

// The test relay server in a namespace, on port 443 of every address there.
class TestRelay {
 public:
  static base::Result<std::unique_ptr<TestRelay>> Start(const lab::Netns& ns,
                                                        const testsupport::TempDir& dir) {
    std::unique_ptr<TestRelay> relay(new TestRelay(ns));
    CV_ASSIGN_OR_RETURN(
        relay->process_,
        lab::Process::Start({"ip", "netns", "exec", ns.name(), "/usr/bin/python3", "-W", "ignore",
                             CV_RELAY_SUPPORT_DIR "/relay.py", "--cert", dir.File("ca/server.pem"),
                             "--key", dir.File("ca/server.key"), "--client-ca",
                             dir.File("ca/ca.pem")}));
    CV_ASSIGN_OR_RETURN(auto line, relay->process_->AwaitLine("relay listening on"));
    const std::size_t at = line.first.rfind(':');
    relay->control_ = "http://127.0.0.1:" + line.first.substr(at + 1);
    return relay;
  }

  base::Result<base::Json> Stats() const { return Call("/stats", ""); }
  base::Error Fault(const base::Json& fault) const {
    base::Result<base::Json> done = Call("/fault", fault.dump());
    return done.ok() ? base::Error() : done.error();
  }
  // The open connections of a node address.
  base::Result<std::vector<base::Json>> ConnectionsOf(const std::string& address) const {
    CV_ASSIGN_OR_RETURN(base::Json stats, Stats());
    std::vector<base::Json> found;
    for (const base::Json& conn : stats["connections"]) {
      if (conn["address"] == address) found.push_back(conn);
    }
    return found;
  }
  lab::Process& process() { return *process_; }

 private:
  explicit TestRelay(const lab::Netns& ns) : ns_(ns) {}
  // The control endpoint listens on the namespace's loopback: ask from inside.
  base::Result<base::Json> Call(const std::string& path, const std::string& body) const {
    CV_ASSIGN_OR_RETURN(std::string out, ns_.Exec({"/usr/bin/python3", "-c", kControlCallScript,
                                                   control_ + path, body}));
    return base::Parse(out);
  }

  const lab::Netns& ns_;
  std::unique_ptr<lab::Process> process_;
  std::string control_;
};

struct NodeOptions {
  std::string serial{};
  bool certificate = true;
  std::string ca = "ca";             // the CA folder the node trusts
  std::string hosts{};               // the hosts file naming the relay
  std::string server = kRelayHost;   // empty: the node runs the relay client (--region flags)
  std::vector<std::string> extra{};  // more flags
};

#ifdef CV_RELAY_LAB_NODE  // defined where the lab node is built (not for other labs' tests)
// A relay client node in ns (cv_relay_lab_node).
inline base::Result<std::unique_ptr<lab::Process>> StartNode(const lab::Netns& ns,
                                                             const testsupport::TempDir& dir,
                                                             const NodeOptions& options) {
  std::vector<std::string> argv = {"ip",
                                   "netns",
                                   "exec",
                                   ns.name(),
                                   "env",
                                   "SSL_CERT_FILE=" + dir.File(options.ca + "/ca.pem"),
                                   CV_RELAY_LAB_NODE,
                                   "--serial",
                                   options.serial,
                                   "--hosts",
                                   options.hosts};
  if (!options.server.empty()) argv.insert(argv.end(), {"--server", options.server});
  if (options.certificate) {
    argv.insert(argv.end(), {"--cert", dir.File("ca/" + options.serial + ".pem"), "--key",
                             dir.File("ca/" + options.serial + ".key")});
  }
  argv.insert(argv.end(), options.extra.begin(), options.extra.end());
  return lab::Process::Start(argv);
}
#endif

// Fails the test unless the line came.
inline std::size_t ExpectLine(lab::Process& process, std::string_view text, std::size_t from = 0) {
  base::Result<std::pair<std::string, std::size_t>> line = process.AwaitLine(text, from);
  EXPECT_TRUE(line.ok()) << "no line with \"" << text << "\" from " << from << ":\n"
                         << process.Output();
  return line.ok() ? line->second : process.LineCount();
}

}  // namespace cv::relay::testing
