#include "pkg/uplink/rpc_error.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"

namespace cv::uplink {
namespace {

TEST(RPCErrorTest, TableOfCodeWords) {
  struct Case {
    std::string name;
    RPCError error;
    int want_json_rpc_code;
    std::string want_code;
    bool want_retryable;
    std::string want_text;
  };
  const base::Error cause = base::Error::New("connection reset");
  const Case cases[] = {
      {"uplink RPC unavailable", DestinationOfflineError("component Uplink RPC is unavailable"),
       -32000, "destination_offline", true, "component Uplink RPC is unavailable"},
      {"send failure",
       WrapRPCError(kJSONRPCServerError, std::string(kCodeDestinationOffline), true, cause,
                    "sending RPC call"),
       -32000, "destination_offline", true, "sending RPC call: connection reset"},
      {"component stopped", InternalError("component stopped"), -32000, "internal", true,
       "component stopped"},
      {"queue full", ThrottledError("component RPC queue is full"), -32000, "throttled", true,
       "component RPC queue is full"},
      {"canceled", TimeoutError("RPC call canceled"), -32000, "timeout", true, "RPC call canceled"},
      {"request id", InvalidRequestIDError(), -32600, "invalid_request", false,
       "JSON-RPC request ID must be a UUID"},
      {"unknown method", MethodNotFoundError("Uplink RPC method is unavailable"), -32601,
       "method_not_found", false, "Uplink RPC method is unavailable"},
      {"bad peer call", InvalidParamsError("invalid peer RPC call"), -32602, "invalid_request",
       false, "invalid peer RPC call"},
      {"empty message reads as the code word", DestinationOfflineError(""), -32000,
       "destination_offline", true, "destination_offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.json_rpc_code, c.want_json_rpc_code);
    EXPECT_EQ(c.error.code, c.want_code);
    EXPECT_EQ(c.error.retryable, c.want_retryable);
    EXPECT_EQ(c.error.Message(), c.want_text);
  }
}

TEST(RPCErrorTest, ConstructorsSetTheirFields) {
  EXPECT_EQ(NewRPCError(-32000, "throttled", true, "slow down"),
            RPCError(-32000, "throttled", true, "slow down"));
  // Without a cause only the formatted text remains.
  RPCError wrapped = WrapRPCError(kJSONRPCInvalidParams, std::string(kCodeInvalidRequest), false,
                                  base::Error(), "invalid node RPC request for {}", "node-b");
  EXPECT_EQ(wrapped.Message(), "invalid node RPC request for node-b");
  EXPECT_EQ(wrapped.json_rpc_code, -32602);
  EXPECT_FALSE(wrapped.retryable);
}

TEST(RPCErrorTest, TravelsAsAnErrorValue) {
  base::Error err =
      base::Wrap(ToError(TimeoutError("RPC call canceled before send")), "querying node-b");
  EXPECT_EQ(err.Message(), "querying node-b: RPC call canceled before send");
  const RPCError* found = err.As<RPCError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, "timeout");
  EXPECT_EQ(found->json_rpc_code, -32000);
  EXPECT_TRUE(found->retryable);

  EXPECT_EQ(base::Canceled.As<RPCError>(), nullptr);
}

}  // namespace
}  // namespace cv::uplink
