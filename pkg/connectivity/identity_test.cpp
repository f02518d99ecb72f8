#include "pkg/connectivity/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace cv::connectivity {
namespace {

using base::MustParsePrefix;

constexpr const char* kPython = "/usr/bin/python3";

// Derives identifiers from JSON identity objects (one a line) with Python's own JSON encoder
// and BLAKE2s, independently of the C++ canonicaliser and digest. Valid for objects that hold
// only texts, where sorted keys and minimal escapes are the canonical form.
std::vector<std::string> PythonIDs(const std::vector<std::string>& identities) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("conn_ids_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream script(dir / "ids.py");
    script << "import base64, hashlib, json, sys\n"
              "for line in sys.stdin:\n"
              "    text = json.dumps(json.loads(line), sort_keys=True, separators=(',', ':'),\n"
              "                      ensure_ascii=False)\n"
              "    digest = hashlib.blake2s(text.encode('utf-8')).digest()[:12]\n"
              "    print(base64.urlsafe_b64encode(digest).rstrip(b'=').decode())\n";
    std::ofstream input(dir / "input.txt");
    for (const std::string& identity : identities) input << identity << "\n";
  }
  std::string command =
      std::string(kPython) + " " + (dir / "ids.py").string() + " < " + (dir / "input.txt").string();
  std::vector<std::string> ids;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, out) != nullptr) {
      std::string id(line);
      while (!id.empty() && id.back() == '\n') id.pop_back();
      ids.push_back(id);
    }
    ::pclose(out);
  }
  std::filesystem::remove_all(dir);
  return ids;
}

RouteIdentityInput BasicRoute() {
  RouteIdentityInput input;
  input.src_node_id = "A";
  input.dst_node_id = "B";
  input.src = {"node", "A"};
  input.dst = {"node", "B"};
  input.src_prefixes = {MustParsePrefix("10.0.0.1/32")};
  input.dst_prefixes = {MustParsePrefix("10.0.0.2/32")};
  return input;
}

constexpr const char* kBasicRouteIdentity =
    R"({"schema":"cv.connectivity.route.v1","srcNodeId":"A","dstNodeId":"B",)"
    R"("src":{"type":"node","id":"A"},"dst":{"type":"node","id":"B"},)"
    R"("srcPrefixes":["10.0.0.1/32"],"dstPrefixes":["10.0.0.2/32"],)"
    R"("packetSrcPrefixes":["10.0.0.1/32"],"packetDstPrefixes":["10.0.0.2/32"],)"
    R"("trafficSelector":{}})";

RouteIdentityInput FullRoute() {
  RouteIdentityInput input;
  input.src_node_id = " A ";
  input.dst_node_id = "B\t";
  input.src = {" Net ", " lan-1 "};
  input.dst = {"TAG", "Zürich \"lab\""};
  input.src_prefixes = {MustParsePrefix("fd00::1/64"), MustParsePrefix("10.1.0.0/8"),
                        MustParsePrefix("10.0.0.0/8"), MustParsePrefix("192.168.1.7/24")};
  input.dst_prefixes = {MustParsePrefix("10.9.0.0/16"), MustParsePrefix("10.9.0.0/24")};
  input.packet_src_prefixes = {MustParsePrefix("172.16.5.5/12")};
  input.source_network_mode = " Private ";
  input.traffic_selector.service_ids = {" web", "db", "web"};
  input.traffic_selector.protocol = " TCP ";
  input.traffic_selector.source_ports = {{6, 10}, {1, 5}};
  input.traffic_selector.destination_ports = {{443, 0}, {7, 9}, {1, 5}, {443, 443}};
  return input;
}

constexpr const char* kFullRouteIdentity =
    R"({"schema":"cv.connectivity.route.v1","srcNodeId":"A","dstNodeId":"B",)"
    R"("src":{"type":"net","id":"lan-1"},"dst":{"type":"tag","id":"Zürich \"lab\""},)"
    R"("srcPrefixes":["10.0.0.0/8","192.168.1.0/24","fd00::/64"],)"
    R"("dstPrefixes":["10.9.0.0/16","10.9.0.0/24"],)"
    R"("packetSrcPrefixes":["172.16.0.0/12"],)"
    R"("packetDstPrefixes":["10.9.0.0/16","10.9.0.0/24"],)"
    R"("sourceNetworkMode":"private",)"
    R"("trafficSelector":{"serviceIds":["db","web"],"protocol":"tcp",)"
    R"("sourcePorts":["1-10"],"destinationPorts":["1-5","7-9","443"]}})";

TEST(IdentityTest, IdentifiersMatchAnIndependentDerivation) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is missing";

  struct Case {
    std::string name;
    std::function<base::Result<std::string>()> build;
    std::string want_identity;
  };
  auto target = [](std::string type, std::string id) {
    return [=] { return BuildTargetID(type, id); };
  };
  auto route = [](std::function<void(RouteIdentityInput&)> change) {
    return [=] {
      RouteIdentityInput input = BasicRoute();
      change(input);
      return BuildRouteID(input);
    };
  };
  const std::string node_n1 =
      R"({"schema":"cv.connectivity.target.v2","dst":{"type":"node","id":"N1"}})";
  const std::vector<Case> cases = {
      {"target", target("node", "N1"), node_n1},
      {"target type case and blanks", target(" Node ", "\tN1 "), node_n1},
      {"target type with non-ASCII upper case", target(" NÉT", "n1"),
       R"({"schema":"cv.connectivity.target.v2","dst":{"type":"nét","id":"n1"}})"},
      {"target id keeps its case", target("node", "n1"),
       R"({"schema":"cv.connectivity.target.v2","dst":{"type":"node","id":"n1"}})"},
      {"target with escapes and non-ASCII", target("net", "Zürich\t\"lab\"\\x"),
       R"({"schema":"cv.connectivity.target.v2","dst":{"type":"net","id":"Zürich\t\"lab\"\\x"}})"},
      {"target with control characters",
       target("tag",
              "a\x01"
              "b\bc\x7f"),
       R"({"schema":"cv.connectivity.target.v2","dst":{"type":"tag","id":"a\u0001b\bc\u007f"}})"},
      {"route", route([](RouteIdentityInput&) {}), kBasicRouteIdentity},
      {"route with packet lists equal to the prefixes", route([](RouteIdentityInput& in) {
         in.packet_src_prefixes = in.src_prefixes;
         in.packet_dst_prefixes = in.dst_prefixes;
       }),
       kBasicRouteIdentity},
      {"route with unmasked and repeated prefixes", route([](RouteIdentityInput& in) {
         in.src_prefixes = {MustParsePrefix("10.0.0.1/32"), MustParsePrefix("10.0.0.1/32")};
       }),
       kBasicRouteIdentity},
      {"route with every part", [] { return BuildRouteID(FullRoute()); }, kFullRouteIdentity},
      {"route with every part in another order",
       [] {
         RouteIdentityInput in = FullRoute();
         std::reverse(in.src_prefixes.begin(), in.src_prefixes.end());
         std::reverse(in.traffic_selector.service_ids.begin(),
                      in.traffic_selector.service_ids.end());
         std::reverse(in.traffic_selector.destination_ports.begin(),
                      in.traffic_selector.destination_ports.end());
         return BuildRouteID(in);
       },
       kFullRouteIdentity},
  };

  std::vector<std::string> identities;
  for (const Case& c : cases) identities.push_back(c.want_identity);
  std::vector<std::string> want = PythonIDs(identities);
  ASSERT_EQ(want.size(), cases.size()) << "python3 failed";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    base::Result<std::string> got = cases[i].build();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, want[i]);
    EXPECT_EQ(got->size(), 16u);
    EXPECT_FALSE(ValidateID(*got, "target"));
  }
}

TEST(IdentityTest, DerivationErrors) {
  struct Case {
    std::string name;
    std::function<base::Result<std::string>()> build;
    std::string want;
  };
  auto route = [](std::function<void(RouteIdentityInput&)> change) {
    return [=] {
      RouteIdentityInput input = BasicRoute();
      change(input);
      return BuildRouteID(input);
    };
  };
  const std::vector<Case> cases = {
      {"target without type", [] { return BuildTargetID(" ", "N1"); },
       "target destination subject type must not be empty"},
      {"target without id", [] { return BuildTargetID("node", "\t"); },
       "target destination subject ID must not be empty"},
      {"target id not UTF-8", [] { return BuildTargetID("node", "N\xff"); },
       "canonicalize JSON input: invalid UTF-8 in string"},
      {"target type not UTF-8", [] { return BuildTargetID("n\xc3", "N1"); },
       "canonicalize JSON input: invalid UTF-8 in string"},
      {"blank source node", route([](RouteIdentityInput& in) { in.src_node_id = "  "; }),
       "route node IDs must not be empty"},
      {"no destination node", route([](RouteIdentityInput& in) { in.dst_node_id = ""; }),
       "route node IDs must not be empty"},
      {"source subject without type", route([](RouteIdentityInput& in) { in.src.type = ""; }),
       "route source subject type must not be empty"},
      {"destination subject without id", route([](RouteIdentityInput& in) { in.dst.id = " "; }),
       "route destination subject ID must not be empty"},
      {"invalid source prefix",
       route([](RouteIdentityInput& in) { in.src_prefixes.push_back(base::Prefix()); }),
       "route source prefixes: invalid IP prefix"},
      {"no source prefixes", route([](RouteIdentityInput& in) { in.src_prefixes.clear(); }),
       "route source prefixes must not be empty"},
      {"no destination prefixes", route([](RouteIdentityInput& in) { in.dst_prefixes.clear(); }),
       "route destination prefixes must not be empty"},
      {"invalid packet source prefix",
       route([](RouteIdentityInput& in) { in.packet_src_prefixes = {base::Prefix()}; }),
       "route packet source prefixes: invalid IP prefix"},
      {"invalid packet destination prefix",
       route([](RouteIdentityInput& in) { in.packet_dst_prefixes = {base::Prefix()}; }),
       "route packet destination prefixes: invalid IP prefix"},
      {"blank service id", route([](RouteIdentityInput& in) {
         in.traffic_selector.service_ids = {"web", " "};
       }),
       "service ID must not be empty"},
      {"source port zero", route([](RouteIdentityInput& in) {
         in.traffic_selector.source_ports = {{0, 10}};
       }),
       "source ports: port range start must be greater than zero"},
      {"route subject id not UTF-8", route([](RouteIdentityInput& in) { in.dst.id = "B\xff"; }),
       "canonicalize JSON input: invalid UTF-8 in string"},
      {"route mode not UTF-8",
       route([](RouteIdentityInput& in) { in.source_network_mode = "\xe2\x82"; }),
       "canonicalize JSON input: invalid UTF-8 in string"},
      {"service id not UTF-8",
       route([](RouteIdentityInput& in) { in.traffic_selector.service_ids = {"w\x80"}; }),
       "canonicalize JSON input: invalid UTF-8 in string"},
      {"destination range reversed", route([](RouteIdentityInput& in) {
         in.traffic_selector.destination_ports = {{9, 5}};
       }),
       "destination ports: port range end 5 is lower than start 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = c.build();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// One RouteIdentities, reset to one set of shared parts after another (each part changing, or
// not, on its own; in both orders, then each set alternating with the first) and asked for many
// routes in both orders, gives each route what BuildRouteID
// gives for it alone, errors included; so does another given the same routes to batch, whose
// batches (taken when full, and at other counts) span resets.
TEST(IdentityTest, RouteIdentitiesGiveWhatBuildRouteIDGives) {
  using Change = std::function<void(RouteIdentityInput&)>;
  const std::vector<Change> shared = {
      [](RouteIdentityInput&) {},
      [](RouteIdentityInput& in) { in = BasicRoute(); },
      [](RouteIdentityInput& in) {
        in.src = {"node", "A"};
      },
      [](RouteIdentityInput& in) { in.dst.type = "NET"; },
      [](RouteIdentityInput& in) { in.src_prefixes = {MustParsePrefix("10.0.0.9/8")}; },
      [](RouteIdentityInput& in) { in.traffic_selector.service_ids = {"web"}; },
      [](RouteIdentityInput& in) { in.source_network_mode.clear(); },
      [](RouteIdentityInput& in) { in.src.id = " "; },
      [](RouteIdentityInput& in) { in.src_prefixes.clear(); },
      [](RouteIdentityInput& in) {
        in.traffic_selector.source_ports = {{0, 1}};
      },
      [](RouteIdentityInput& in) { in.traffic_selector.protocol = "t\xff"; },
  };
  const std::vector<Change> own = {
      [](RouteIdentityInput&) {},
      [](RouteIdentityInput& in) { in.packet_src_prefixes = in.src_prefixes; },
      [](RouteIdentityInput& in) { in.packet_dst_prefixes = in.dst_prefixes; },
      [](RouteIdentityInput& in) { in.packet_src_prefixes.clear(); },
      [](RouteIdentityInput& in) {
        in.packet_src_prefixes = {MustParsePrefix("10.0.0.0/8"), MustParsePrefix("fd00::/64")};
        in.packet_dst_prefixes = {MustParsePrefix("10.9.0.7/32")};
      },
      [](RouteIdentityInput& in) {
        in.dst_prefixes = {MustParsePrefix("10.9.3.3/16"), MustParsePrefix("10.9.0.0/16")};
      },
      [](RouteIdentityInput& in) { in.src_node_id = "C"; },
      [](RouteIdentityInput& in) { in.dst_node_id = "\t"; },
      [](RouteIdentityInput& in) { in.dst_node_id = "B\xc3"; },
      [](RouteIdentityInput& in) { in.dst_prefixes.clear(); },
      [](RouteIdentityInput& in) { in.dst_prefixes.push_back(base::Prefix()); },
      [](RouteIdentityInput& in) { in.packet_src_prefixes = {base::Prefix()}; },
      [](RouteIdentityInput& in) { in.packet_dst_prefixes = {base::Prefix()}; },
  };
  const auto message = [](const base::Result<RouteID>& id) {
    return id.ok() ? *id : "error: " + id.error().Message();
  };
  // Each index, then each again in reverse order: the last one twice in a row.
  const auto there_and_back = [](std::size_t n) {
    std::vector<std::size_t> order(n * 2);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i < n ? i : order.size() - 1 - i;
    return order;
  };
  RouteIdentities identities;
  RouteIdentities batched;
  std::vector<RouteID> want_batch;  // the ids of the routes batched since the last take
  std::size_t takes = 0;
  const auto take = [&] {
    std::vector<RouteID> got;
    for (const IDText& id : batched.TakeIDs()) got.emplace_back(id.View());
    EXPECT_EQ(got, want_batch) << "take " << takes;
    want_batch.clear();
    ++takes;
  };
  std::vector<std::size_t> shared_order = there_and_back(shared.size());
  for (std::size_t s = 1; s < shared.size(); ++s)
    shared_order.insert(shared_order.end(), {s, 0, s, 0});
  for (std::size_t s : shared_order) {
    RouteIdentityInput base = FullRoute();
    shared[s](base);
    identities.Reset(base.src, base.dst, base.src_prefixes, base.source_network_mode,
                     base.traffic_selector);
    batched.Reset(base.src, base.dst, base.src_prefixes, base.source_network_mode,
                  base.traffic_selector);
    for (std::size_t o : there_and_back(own.size())) {
      SCOPED_TRACE(testing::Message() << "shared " << s << ", own " << o);
      RouteIdentityInput in = base;
      own[o](in);
      const base::Result<RouteID> want = BuildRouteID(in);
      EXPECT_EQ(message(identities.ID(in.src_node_id, in.dst_node_id, in.dst_prefixes,
                                      in.packet_src_prefixes, in.packet_dst_prefixes)),
                message(want));
      const base::Error added = batched.Add(in.src_node_id, in.dst_node_id, in.dst_prefixes,
                                            in.packet_src_prefixes, in.packet_dst_prefixes);
      EXPECT_EQ(added.ok(), want.ok());
      EXPECT_EQ(added.Message(), want.ok() ? "" : want.error().Message());
      if (want.ok()) want_batch.push_back(*want);
      if (batched.Full() || (o + s) % 11 == 3) take();
    }
  }
  take();
  take();  // nothing kept: no ids
}

// Target destinations that build and that fail in each way.
const std::vector<std::pair<std::string, std::string>> kTargetCases = {
    {"node", "N1"},       {" Net ", "\tsite "}, {"", "N1"},
    {" ", "N1"},          {"node", ""},         {"node", " \n"},
    {"node", "N\xff"},    {"n\xc3", "N1"},      {"tag", "\xed\xa0\x80"},  // a surrogate
    {"zone", "Zürich"},   {"zone", "Z\xc3"},    {"\x01node", "\x7f"},
    {"node", "\xc2\xa0"},  // a no-break space
};

// TargetIDError tells without the digest whether and why BuildTargetID fails.
TEST(IdentityTest, TargetIDErrorIsTheBuildError) {
  for (const auto& [type, id] : kTargetCases) {
    SCOPED_TRACE(type + "/" + id);
    base::Result<TargetID> built = BuildTargetID(type, id);
    EXPECT_EQ(TargetIDError(type, id).Message(), built.ok() ? "" : built.error().Message());
  }
}

// The batch gives each destination what BuildTargetID gives, failures among them, for fewer
// destinations than the digest has lanes, for more, and across the batches texts are kept in.
TEST(IdentityTest, BuildTargetIDsGivesWhatBuildTargetIDGives) {
  std::vector<std::pair<std::string, std::string>> subjects;
  for (const std::string round : {"", "-2", "-3"}) {
    for (const auto& [type, id] : kTargetCases) subjects.emplace_back(type, id + round);
  }
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{9},
                                  std::size_t{17}, std::size_t{32}, std::size_t{33},
                                  subjects.size()}) {
    SCOPED_TRACE(count);
    std::vector<std::pair<std::string_view, std::string_view>> destinations(
        subjects.begin(), subjects.begin() + static_cast<std::ptrdiff_t>(count));
    const std::vector<base::Result<TargetID>> ids = BuildTargetIDs(destinations);
    ASSERT_EQ(ids.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      const base::Result<TargetID> want = BuildTargetID(subjects[i].first, subjects[i].second);
      ASSERT_EQ(ids[i].ok(), want.ok()) << i;
      EXPECT_EQ(ids[i].ok() ? *ids[i] : ids[i].error().Message(),
                want.ok() ? *want : want.error().Message())
          << i;
    }
  }
}

TEST(IdentityTest, ValidateID) {
  base::Result<TargetID> derived = BuildTargetID("node", "N1");
  ASSERT_TRUE(derived.ok());
  struct Case {
    std::string name;
    std::string id;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"derived", *derived, ""},
      {"any 16 characters of the alphabet", "AZaz09-_AZaz09-_", ""},
      {"empty", "", "target ID must not be empty"},
      {"15 characters", "AAAAAAAAAAAAAAA",
       R"(target ID "AAAAAAAAAAAAAAA" has digest length 11, want 12)"},
      {"17 characters", "AAAAAAAAAAAAAAAAA",
       R"(target ID "AAAAAAAAAAAAAAAAA" has invalid digest encoding: )"
       "illegal base64 data: truncated input"},
      {"standard alphabet", "AAAAAAAAAAAAAAA+",
       R"(target ID "AAAAAAAAAAAAAAA+" has invalid digest encoding: )"
       "illegal base64 data at input byte 15"},
      {"padded", "AAAAAAAAAAAAAA==",
       R"(target ID "AAAAAAAAAAAAAA==" has invalid digest encoding: )"
       "illegal base64 data at input byte 14"},
      {"pad bits not zero", "AAAAAAAAAAAAAAB",
       R"(target ID "AAAAAAAAAAAAAAB" has invalid digest encoding: )"
       "illegal base64 data: non-zero trailing bits"},
      {"newline", "AAAAAAAAAAAAAAAA\n",
       "target ID \"AAAAAAAAAAAAAAAA\\n\" has invalid digest encoding: "
       "illegal base64 data: truncated input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = ValidateID(c.id, "target");
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

}  // namespace
}  // namespace cv::connectivity
