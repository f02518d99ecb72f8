#include "pkg/noderpc/noderpc.h"

#include <gtest/gtest.h>

#include <string>

namespace cv::noderpc {
namespace {

constexpr std::string_view kValid =
    R"({"v":"1.0","srcNodeId":"node-a","dstNodeId":"node-b","method":"NetworkInventoryQuery",)"
    R"("params":{"v":"4.0","offset":0}})";

TEST(DecodeRequestTest, DecodesAValidRequest) {
  base::Result<RequestParams> request = DecodeRequest(kValid);
  ASSERT_TRUE(request.ok()) << request.error().Message();
  EXPECT_EQ(request->version, "1.0");
  EXPECT_EQ(request->src_node_id, "node-a");
  EXPECT_EQ(request->dst_node_id, "node-b");
  EXPECT_EQ(request->method, "NetworkInventoryQuery");
  EXPECT_EQ(request->params, base::Json::parse(R"({"v":"4.0","offset":0})"));
}

TEST(DecodeRequestTest, RefusesWhatIsNotExactlyOneValidRequest) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;  // empty: decodes
  };
  const std::string valid(kValid);
  // Params nested to the depth given, in a request one level deeper.
  const std::string head = R"({"v":"1.0","srcNodeId":"a","dstNodeId":"b","method":"m","params":)";
  auto nested = [&](int depth) {
    return head + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  const std::string too_deep =
      ": syntax error while parsing value - arrays and objects nested deeper than 128 levels";
  const Case cases[] = {
      {"nested to the limit", nested(127), ""},
      {"nested past it", nested(128),
       "decoding node RPC request: parse error at line 1, column " +
           std::to_string(head.size() + 128) + too_deep},
      {"a deep value after it", valid + " " + std::string(20000, '['),
       "decoding node RPC request trailer: parse error at line 1, column " +
           std::to_string(valid.size() + 130) + too_deep},
      {"blanks and a newline after the value", valid + " \t\n", ""},
      {"null params are present",
       R"({"v":"1.0","srcNodeId":"a","dstNodeId":"b","method":"m",)"
       R"("params":null})",
       ""},
      {"undeclared key",
       R"({"v":"1.0","srcNodeId":"a","dstNodeId":"b","method":"m","params":{},"extra":1})",
       R"(decoding node RPC request: unknown field "extra")"},
      {"wrong type", R"({"v":1.0})",
       R"(decoding node RPC request: field "v": type must be string, but is number)"},
      {"not an object", "[]", "decoding node RPC request: type must be object, but is array"},
      {"empty input", "", "decoding node RPC request: "},
      {"truncated", R"({"v":"1.0")", "decoding node RPC request: "},
      {"second object", valid + R"({"v":"1.0"})", "node RPC request contains multiple JSON values"},
      {"second scalar", valid + " 7", "node RPC request contains multiple JSON values"},
      {"garbage after the value", valid + " }", "decoding node RPC request trailer: "},
      {"other version", R"({"v":"2.0","srcNodeId":"a","dstNodeId":"b","method":"m","params":{}})",
       "invalid node RPC request"},
      {"empty source", R"({"v":"1.0","srcNodeId":"","dstNodeId":"b","method":"m","params":{}})",
       "invalid node RPC request"},
      {"empty destination", R"({"v":"1.0","srcNodeId":"a","method":"m","params":{}})",
       "invalid node RPC request"},
      {"missing params", R"({"v":"1.0","srcNodeId":"a","dstNodeId":"b","method":"m"})",
       "invalid node RPC request"},
      {"bad method", R"({"v":"1.0","srcNodeId":"a","dstNodeId":"b","method":"1m","params":{}})",
       "invalid node RPC request"},
      {"reserved method",
       R"({"v":"1.0","srcNodeId":"a","dstNodeId":"b","method":"NodeRPCRequest","params":{}})",
       "invalid node RPC request"},
      {"null document", "null", "invalid node RPC request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<RequestParams> request = DecodeRequest(c.input);
    if (c.want.empty()) {
      EXPECT_TRUE(request.ok()) << request.error().Message();
    } else {
      ASSERT_FALSE(request.ok());
      EXPECT_TRUE(request.error().Message().starts_with(c.want)) << request.error().Message();
    }
  }
}

TEST(ValidMethodTest, FollowsTheNameRule) {
  struct Case {
    std::string name;
    std::string method;
    bool want;
  };
  const Case cases[] = {
      {"128 bytes", "a" + std::string(127, 'b'), true},
      {"129 bytes", "a" + std::string(128, 'b'), false},
      {"empty", "", false},
      {"digit first", "1abc", false},
      {"underscore first", "_abc", false},
      {"blank inside", "Network Query", false},
      {"non-ASCII letter", "Ñame", false},
      {"letters, digits, dots, dashes, underscores", "Net.inventory-Query_2", true},
      {"single letter", "Q", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidMethod(c.method), c.want);
  }
}

TEST(ValidPeerMethodTest, RefusesTheReservedMethods) {
  struct Case {
    std::string name;
    std::string method;
    bool want;
  };
  const Case cases[] = {
      {"plain method", "NetworkInventoryQuery", true},
      {"outbound carrier", "NodeRPC", false},
      {"inbound carrier", "NodeRPCRequest", false},
      {"carrier with a suffix", "NodeRPCRequests", true},
      {"breaks the name rule", "1abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidPeerMethod(c.method), c.want);
  }
}

TEST(CallParamsTest, EncodesEveryField) {
  CallParams call{std::string(kVersion), "node-b", "NetworkInventoryQuery",
                  base::Json::parse(R"({"limit":5})")};
  EXPECT_EQ(base::Json(call).dump(),
            R"({"v":"1.0","dstNodeId":"node-b","method":"NetworkInventoryQuery",)"
            R"("params":{"limit":5}})");
  call.params.reset();
  EXPECT_EQ(base::Json(call).dump(),
            R"({"v":"1.0","dstNodeId":"node-b","method":"NetworkInventoryQuery","params":null})");
}

}  // namespace
}  // namespace cv::noderpc
