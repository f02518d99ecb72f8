#include "pkg/api/sse.h"

#include "pkg/api/envelopes.h"

namespace cv::api {

std::string SSEEvent(std::string_view name, const base::Json& payload) {
  std::string unit = "event: ";
  unit += name;
  unit += "\ndata: ";
  unit += CompactJSON(payload);
  unit += "\n\n";
  return unit;
}

std::string SSEComment(std::string_view text) {
  std::string unit = ": ";
  unit += text;
  unit += "\n\n";
  return unit;
}

void PrepareSSEStream(Response& res) {
  res.status = 200;
  res.headers.Set("Content-Type", "text/event-stream");
  res.headers.Set("Cache-Control", "no-cache, no-transform");
  res.headers.Set("Connection", "keep-alive");
  res.headers.Set("X-Accel-Buffering", "no");
}

void NewSSEStream(Response& res) {
  res.headers.Set("Content-Type", "text/event-stream");
  res.headers.Set("Cache-Control", "no-cache");
  res.headers.Set("Connection", "keep-alive");
}

}  // namespace cv::api
