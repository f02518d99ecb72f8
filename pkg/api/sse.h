// Server-sent events: the units of the wire format, the heads of the stream routes and a stream
// over one queue.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/chan.h"
#include "base/json.h"
#include "pkg/api/http_types.h"

namespace cv::api {

// The queue of each stream's subscription.
inline constexpr int kStreamQueueSize = 32;

// "event: " name "\n" "data: " the payload as compact JSON ("<", ">", "&" escaped) "\n\n".
std::string SSEEvent(std::string_view name, const base::Json& payload);
// ": " text "\n\n".
std::string SSEComment(std::string_view text);

// The head of "/events" and "/profiles/{id}/events": status 200 and four headers.
void PrepareSSEStream(Response& res);
// The head of "/logs": three headers.
void NewSSEStream(Response& res);

// A stream of the units given first, then of each queued item as format writes it (possibly
// nothing), until the queue is closed and drained; end runs at Stop.
template <class T>
class QueueStream final : public ResponseStream {
 public:
  using Format = std::function<void(const T& item, std::string& out)>;

  QueueStream(base::ChanPtr<T> queue, std::string first, Format format, std::function<void()> end)
      : queue_(std::move(queue)),
        first_(std::move(first)),
        format_(std::move(format)),
        end_(std::move(end)) {}

  void Watch(base::ReadyWatcherPtr wake) override {
    wake_ = wake;
    queue_->Watch(std::move(wake));
  }

  bool Next(std::string& out) override {
    out += first_;
    first_.clear();
    // Closed before the drain: every item queued before the close is taken now.
    const bool closed = queue_->Closed();
    while (std::optional<T> item = queue_->TryRecv()) format_(*item, out);
    return !closed;
  }

  void KeepAlive(std::string& out) override { out += SSEComment("keep-alive"); }

  void Stop(std::uint64_t) override {
    if (wake_) queue_->Unwatch(wake_);
    if (end_) end_();
  }

 private:
  const base::ChanPtr<T> queue_;
  std::string first_;
  const Format format_;
  const std::function<void()> end_;
  base::ReadyWatcherPtr wake_;
};

}  // namespace cv::api
