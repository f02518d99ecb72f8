// Network namespaces for lab tests. A Netns is created under a unique name (label, process id and
// a random suffix, so parallel runs never collide) and deleted, with every link inside it, when
// the object goes away, also when the test fails. Tests touch the host only through these
// namespaces: every `ip` command runs with `-n <name>`.
//
//   auto ns = lab::Netns::Create("route");             // in a test: ASSERT_TRUE(ns.ok())
//   (*ns)->AddVeth("wan0", **far, "wan0p");            // a veth pair, both ends up
//   (*ns)->Ip("addr add 10.1.0.2/24 dev wan0");
//   (*ns)->Run([&] { /* code under test, inside the namespace */ });
//
// Objects that start threads inside the namespace (from Run) must be gone before the Netns is
// destroyed: the namespace lives on while any thread is still in it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace cv::lab {

// Empty when lab tests can run here (root, `ip netns` works); otherwise the reason, for
// GTEST_SKIP.
std::string LabUnavailableReason();

class Netns {
 public:
  // A new, empty namespace (only lo, down) named "cv-<label>-<pid>-<random>".
  static base::Result<std::unique_ptr<Netns>> Create(std::string_view label);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }

  // `ip -n <name> <args>`: the command's output, or an error carrying its stderr. The string
  // form splits args at blanks.
  base::Result<std::string> Ip(std::vector<std::string> args) const;
  base::Result<std::string> Ip(std::string_view args) const;
  // Several `ip` commands (each without the leading "ip") in one run of `ip -n <name> -batch`;
  // stops at the first that fails.
  base::Error IpBatch(const std::vector<std::string>& commands) const;
  // `ip netns exec <name> <argv>` (a program run inside the namespace, e.g. sysctl).
  base::Result<std::string> Exec(std::vector<std::string> argv) const;
  // `ip -j -n <name> <args>`, parsed.
  base::Result<base::Json> IpJson(std::string_view args) const;

  // A veth pair with end `name` here and end `peer_name` in peer (which may be this namespace),
  // both up. The pair is created under temporary names and then renamed, so the same name may
  // be used on both sides.
  base::Error AddVeth(std::string_view name, const Netns& peer, std::string_view peer_name) const;

  // Runs fn on a new thread that has entered this namespace, with its own mount namespace and
  // a fresh /sys (as `ip netns exec` does, so /sys/class/net shows this namespace's links), and
  // waits for it. Threads that fn starts inherit the namespace. Fails only when the namespace
  // cannot be entered; fn then does not run.
  base::Error Run(const std::function<void()>& fn) const;

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}

  std::string name_;
};

}  // namespace cv::lab
