#include "pkg/msg/envelope.h"

#include "base/json_fields.h"

namespace cv::msg {
namespace {

using base::RecordOf;

template <class V>
void Fields(V& v, RecordOf<RPCError> auto& r) {
  v.Field("code", r.code);
  v.Field("message", r.message);
  v.OmitEmpty("data", r.data);
}

template <class V>
void Fields(V& v, RecordOf<RPCEnvelope> auto& r) {
  v.Field("jsonrpc", r.version);
  v.OmitEmpty("id", r.id);
  v.OmitEmpty("method", r.method);
  v.OmitEmpty("params", r.params);
  v.OmitEmpty("result", r.result);
  v.Optional("error", r.error);
}

template <class V>
void Fields(V& v, RecordOf<RpcNotification> auto& r) {
  v.Field("jsonrpc", r.version);
  v.Field("method", r.method);
  v.Field("params", r.params_data);
}

}  // namespace

CV_DEFINE_JSON(RPCError)
CV_DEFINE_JSON(RPCEnvelope)
CV_DEFINE_JSON(RpcNotification)

}  // namespace cv::msg
