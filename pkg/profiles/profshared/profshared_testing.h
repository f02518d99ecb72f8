// Test support: a runtime that answers the five information queries from fields of its own and
// records which of them were asked, in order. Every other query fails "not answered by
// InfoRuntime"; the lifecycle requests succeed and do nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/runtime/api.h"

namespace cv::profshared::testing {

class InfoRuntime : public runtime::RuntimeAPI {
 public:
  runshared::IdentityInfo identity;
  runshared::RegistrationInfo registration;
  runshared::ConnectionInfo connection;
  runshared::UplinkInfo uplink;
  runshared::RuntimeInfo info;
  // The query named here ("identity", "registration", "connection", "uplink", "runtime")
  // answers failure instead.
  std::string failing_query;
  base::Error failure = base::Error::New("query failed");
  std::vector<std::string> asked;

  base::Result<runshared::IdentityInfo> GetIdentityInfo(const base::Context&) override {
    return Answer("identity", identity);
  }
  base::Result<runshared::RegistrationInfo> GetRegistrationInfo(const base::Context&) override {
    return Answer("registration", registration);
  }
  base::Result<runshared::ConnectionInfo> GetConnectionInfo(const base::Context&) override {
    return Answer("connection", connection);
  }
  base::Result<runshared::UplinkInfo> GetUplinkInfo(const base::Context&) override {
    return Answer("uplink", uplink);
  }
  base::Result<runshared::RuntimeInfo> GetRuntimeInfo(const base::Context&) override {
    return Answer("runtime", info);
  }

  base::Error Activate(const base::Context&) override { return {}; }
  base::Error Deactivate(const base::Context&) override { return {}; }
  base::Error ForgetRegistration(const base::Context&) override { return {}; }
  base::Error ResumeRegistration(const base::Context&) override { return {}; }
  base::Error Unregister(const base::Context&) override { return {}; }
  base::Error AttachNetwork(const base::Context&, const std::string&, const std::string&,
                            const std::string&, const runshared::AttachedNetworkSource&) override {
    return NotAnswered();
  }
  base::Error DetachNetwork(const base::Context&, const std::string&) override {
    return NotAnswered();
  }
  base::Result<runshared::Nodes> GetAllNodes(const base::Context&) override {
    return NotAnswered();
  }
  std::vector<runshared::AttachedNetwork> GetAttachedNetworks(const base::Context&) override {
    return {};
  }
  base::Result<runshared::ConnectivitySnapshot> GetConnectivityTargets(
      const base::Context&) override {
    return NotAnswered();
  }
  runshared::DiscoveredNetworkFacts GetDiscoveredNetworks(const base::Context&) override {
    return {};
  }
  base::Result<runshared::Node> GetNode(const base::Context&, const std::string&) override {
    return NotAnswered();
  }
  base::Result<runtime::NodesPage> GetNodes(const base::Context&, const std::string&, bool,
                                            std::int64_t, std::int64_t) override {
    return NotAnswered();
  }
  base::Result<runshared::AgentStats> GetRuntimeStats(const base::Context&) override {
    return NotAnswered();
  }
  base::Result<runshared::Node> GetThisNode(const base::Context&) override { return NotAnswered(); }
  runtime::NodeEventSubscription SubscribeEvents(const base::Context&) override { return {}; }
  base::Result<runshared::ConnectivitySnapshot> SetConnectivityTargets(
      const base::Context&, const runshared::ConnectivityTargetUpdate&) override {
    return NotAnswered();
  }
  base::Result<runshared::Node> UpdateNodeFavoriteStatus(const base::Context&, const std::string&,
                                                         bool) override {
    return NotAnswered();
  }

 private:
  template <class T>
  base::Result<T> Answer(const std::string& query, const T& value) {
    asked.push_back(query);
    if (query == failing_query) return failure;
    return value;
  }
  static base::Error NotAnswered() { return base::Error::New("not answered by InfoRuntime"); }
};

}  // namespace cv::profshared::testing
