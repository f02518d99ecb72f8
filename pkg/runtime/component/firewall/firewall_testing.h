// Snapshot and route fixtures shared by the firewall package's tests, and their deadlock
// watchdog.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/netip.h"
#include "pkg/connectivity/resolved_policy.h"
#include "pkg/runtime/runshared/services/connectivity_testing.h"

namespace cv::component::firewall::testing {

// Fails the test and ends the process when fn does not return in time: a deadlock cannot be
// unwound.
template <class Fn>
void WithinWatchdog(const char* what, Fn fn) {
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish: deadlock";
    std::_Exit(1);
  }
  done.get();
}

inline constexpr const char* kSelf = "self-node";
inline constexpr const char* kPeer = "peer-node";

inline std::vector<base::Prefix> Prefixes(const std::vector<std::string>& texts) {
  std::vector<base::Prefix> out;
  for (const auto& text : texts) out.push_back(base::MustParsePrefix(text));
  return out;
}

// An operational route from src_node to dst_node between the given prefixes.
inline connectivity::ResolvedPolicyRoute Route(const std::string& id, const std::string& src_node,
                                               const std::string& dst_node,
                                               const std::vector<std::string>& srcs,
                                               const std::vector<std::string>& dsts) {
  connectivity::ResolvedPolicyRoute route;
  route.id = id;
  route.src_node_id = src_node;
  route.dst_node_id = dst_node;
  route.src = {"node", src_node};
  route.dst = {"node", dst_node};
  route.src_prefixes = Prefixes(srcs);
  route.dst_prefixes = Prefixes(dsts);
  route.policy_validity = std::string(connectivity::kPolicyValidityValid);
  route.operational_state = std::string(connectivity::kRouteOperationalStateReady);
  route.intent.permanent_route = true;
  return route;
}

inline connectivity::ResolvedPolicySnapshot Snapshot(
    std::vector<connectivity::ResolvedPolicyRoute> routes, const std::string& local_address = "") {
  connectivity::ResolvedPolicySnapshot snapshot;
  snapshot.local_node_id = kSelf;
  if (!local_address.empty()) snapshot.local_address = base::MustParseAddr(local_address);
  snapshot.routes = std::move(routes);
  return snapshot;
}

}  // namespace cv::component::firewall::testing
