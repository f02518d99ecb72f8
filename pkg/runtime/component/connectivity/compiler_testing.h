// Test support for the compiler: fixture manifests through the real import (optionally with
// their entity lists shuffled), and a JSON rendering of a whole CompiledPolicy that keeps every
// field under its record name, for comparison with expectation files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "pkg/connectivity/policy.h"
#include "pkg/connectivity/traffic_selector.h"
#include "pkg/msg/request_security.h"
#include "pkg/security/manifest.h"
#include "pkg/security/manifest_import.h"

namespace cv::component::connectivity::testing {

inline std::filesystem::path TestDataPath(std::string_view name) {
  return std::filesystem::path(__FILE__).parent_path() / "testdata" / name;
}

inline std::string ReadTestData(std::string_view name) {
  std::ifstream in(TestDataPath(name));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline base::Json ParseTestData(std::string_view name) {
  const std::string text = ReadTestData(name);
  EXPECT_FALSE(text.empty()) << "missing test data " << name;
  base::Result<base::Json> json = base::Parse(text);
  EXPECT_TRUE(json.ok()) << name << ": " << json.error().Message();
  return json.ok() ? *json : base::Json();
}

template <class T>
void ShuffleList(std::optional<std::vector<T>>& list, std::mt19937& random) {
  if (list) std::shuffle(list->begin(), list->end(), random);
}

// Every entity list of the request, and every node's network list, in a random order; the
// policies keep theirs (their positions are part of the result).
inline void ShuffleEntities(msg::ManifestRequest& request, unsigned seed) {
  std::mt19937 random(seed);
  ShuffleList(request.users, random);
  ShuffleList(request.groups, random);
  ShuffleList(request.nodes, random);
  ShuffleList(request.tags, random);
  ShuffleList(request.networks, random);
  ShuffleList(request.zones, random);
  if (request.nodes) {
    for (msg::ManifestNode& node : *request.nodes) ShuffleList(node.network_ids, random);
  }
}

// The request imported, with its membership graph.
inline std::shared_ptr<security::Manifest> ImportWithGraph(const msg::ManifestRequest& request) {
  auto manifest = security::ImportManifestAt(request, base::Time::FromUnix(1700000000, 0));
  EXPECT_TRUE(manifest.ok()) << manifest.error().Message();
  if (!manifest.ok()) return nullptr;
  base::Error graph = (*manifest)->BuildDynamicMembershipGraph();
  EXPECT_FALSE(graph) << graph.Message();
  return *manifest;
}

// The manifest of a request in JSON text.
inline std::shared_ptr<security::Manifest> ImportText(std::string_view text) {
  base::Result<base::Json> json = base::Parse(text);
  EXPECT_TRUE(json.ok()) << json.error().Message();
  if (!json.ok()) return nullptr;
  base::Result<msg::ManifestRequest> request = base::Decode<msg::ManifestRequest>(*json);
  EXPECT_TRUE(request.ok()) << request.error().Message();
  return request.ok() ? ImportWithGraph(*request) : nullptr;
}

// The fixture "<name>.manifest.json" imported; shuffled with the seed when one is given.
inline std::shared_ptr<security::Manifest> LoadManifest(std::string_view name,
                                                        std::optional<unsigned> seed = {}) {
  base::Result<msg::ManifestRequest> request =
      base::Decode<msg::ManifestRequest>(ParseTestData(std::string(name) + ".manifest.json"));
  EXPECT_TRUE(request.ok()) << request.error().Message();
  if (!request.ok()) return nullptr;
  if (seed) ShuffleEntities(*request, *seed);
  return ImportWithGraph(*request);
}

inline base::Json SubjectJson(const ::cv::connectivity::SubjectRef& ref) {
  return {{"Type", ref.type}, {"ID", ref.id}};
}

template <class T, class F>
base::Json ListJson(const std::vector<T>& list, F element) {
  base::Json out = base::Json::array();
  for (const T& item : list) out.push_back(element(item));
  return out;
}

inline base::Json PrefixesJson(const std::vector<base::Prefix>& prefixes) {
  return ListJson(prefixes, [](const base::Prefix& p) { return base::Json(p.String()); });
}

inline base::Json ServicesJson(const std::vector<::cv::connectivity::PolicyRouteService>& list) {
  return ListJson(list, [](const auto& s) {
    return base::Json{{"ID", s.id}, {"Protocol", s.protocol}, {"Port", s.port}};
  });
}

inline base::Json TextsJson(const std::vector<std::string>& texts) { return base::Json(texts); }

inline base::Json RouteJson(const ::cv::connectivity::PolicyRoute& r) {
  return {
      {"ID", r.id},
      {"SrcNodeID", r.src_node_id},
      {"DstNodeID", r.dst_node_id},
      {"Src", SubjectJson(r.src)},
      {"Dst", SubjectJson(r.dst)},
      {"DestinationNetworkName", r.destination_network_name},
      {"DestinationNetworkType", r.destination_network_type},
      {"SrcServices", ServicesJson(r.src_services)},
      {"DstServices", ServicesJson(r.dst_services)},
      {"TargetID", r.target_id},
      {"SrcPrefixes", PrefixesJson(r.src_prefixes)},
      {"DstPrefixes", PrefixesJson(r.dst_prefixes)},
      {"PacketSrcPrefixes", PrefixesJson(r.packet_src_prefixes)},
      {"PacketDstPrefixes", PrefixesJson(r.packet_dst_prefixes)},
      {"SourceNetworkMode", r.source_network_mode},
      {"TrafficSelector", base::Json(r.traffic_selector)},
      {"ConnectivityClass", r.connectivity_class},
      {"Policies", ListJson(r.policies,
                            [](const auto& p) {
                              return base::Json{{"ID", p.id},
                                                {"ManifestIndex", p.manifest_index},
                                                {"Summary", p.summary}};
                            })},
      {"Availability", r.availability},
      {"BlockedBy", TextsJson(r.blocked_by)},
      {"Active", r.active},
  };
}

inline base::Json TargetJson(const ::cv::connectivity::Target& t) {
  // The names map as a list in key order: its keys are records.
  base::Json names = base::Json::array();
  for (const auto& [ref, name] : t.eligible_source_names) {
    names.push_back({{"Type", ref.type}, {"ID", ref.id}, {"Name", name}});
  }
  return {
      {"ID", t.id},
      {"Label", t.label},
      {"Dst", SubjectJson(t.dst)},
      {"DestinationNetworkType", t.destination_network_type},
      {"EligibleSources", ListJson(t.eligible_sources, SubjectJson)},
      {"EligibleSourceNames", names},
      {"Availability", t.availability},
      {"Activation", t.activation},
      {"StatusReason", t.status_reason ? base::Json{{"Code", t.status_reason->code},
                                                    {"Message", t.status_reason->message}}
                                       : base::Json()},
  };
}

inline base::Json CompiledPolicyJson(const ::cv::connectivity::CompiledPolicy& policy) {
  return {
      {"LocalNodeID", policy.local_node_id},
      {"Targets", ListJson(policy.targets, TargetJson)},
      {"Routes", ListJson(policy.routes, RouteJson)},
      {"LocalNetworks", ListJson(policy.local_networks,
                                 [](const auto& n) {
                                   return base::Json{
                                       {"NetworkID", n.network_id},
                                       {"NetworkType", n.network_type},
                                       {"RouteIDs", TextsJson(n.route_ids)},
                                       {"HasPermanentLocalEffect", n.has_permanent_local_effect}};
                                 })},
      {"Diagnostics", ListJson(policy.diagnostics,
                               [](const auto& d) {
                                 return base::Json{{"Code", d.code}, {"Message", d.message}};
                               })},
  };
}

}  // namespace cv::component::connectivity::testing
