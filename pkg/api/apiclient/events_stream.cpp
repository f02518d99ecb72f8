// The event streams: the open body handed to the caller, and the profile event reader.
#include "pkg/api/apiclient/events_stream.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <array>
#include <atomic>
#include <utility>
#include <vector>

#include "base/executor.h"
#include "base/io_errors.h"
#include "base/strings.h"
#include "pkg/api/apiclient/client.h"
#include "pkg/api/apiclient/client_state.h"
#include "pkg/api/apiclient/profile_events.h"
#include "pkg/runtime/node_events.h"

namespace cv::apiclient {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kQueueSize = 16;
constexpr std::size_t kLineBuffer = 4096;
constexpr std::size_t kErrorPreview = 2048;

}  // namespace

namespace events_reader {

// One subscription's reader: it reads lines off the body, builds the blocks' events and puts
// them into the queue, awaiting room through a queue watcher instead of blocking a thread.
class Reader : public std::enable_shared_from_this<Reader> {
 public:
  Reader(base::Context ctx, std::shared_ptr<StreamBody> body, base::ChanPtr<events::Event> queue,
         base::CancelFunc stop, std::shared_ptr<base::TimeSource> clock)
      : ctx_(std::move(ctx)),
        body_(std::move(body)),
        queue_(std::move(queue)),
        stop_(std::move(stop)),
        clock_(std::move(clock)),
        strand_(asio::make_strand(base::Executor::Get().io())),
        wake_(strand_, asio::steady_timer::time_point::max()) {}

  void Start() {
    std::weak_ptr<Reader> weak = weak_from_this();
    auto wake = [weak] {
      if (auto self = weak.lock()) {
        asio::post(self->strand_, [self] {
          self->signalled_ = true;
          self->wake_.cancel();
        });
      }
    };
    room_watcher_ = std::make_shared<base::FunctionWatcher>(wake);
    queue_->WatchRoom(room_watcher_);
    on_done_ = ctx_.OnDone(wake);
    asio::co_spawn(strand_, Run(shared_from_this()), asio::detached);
  }

 private:
  static asio::awaitable<void> Run(std::shared_ptr<Reader> self) {
    co_await self->ReadBlocks();
    self->queue_->UnwatchRoom(self->room_watcher_);
    self->queue_->Close();
    self->stop_();
  }

  // The next line without its line feed; none at the end of the stream or on a failure.
  asio::awaitable<std::optional<std::string>> ReadLine() {
    while (true) {
      const std::size_t feed = pending_.find('\n');
      if (feed != std::string::npos) {
        std::string line = pending_.substr(0, feed);
        pending_.erase(0, feed + 1);
        co_return line;
      }
      std::array<char, kLineBuffer> buffer;
      base::Result<std::size_t> got = co_await body_->AsyncRead(buffer);
      if (!got.ok() || *got == 0) co_return std::nullopt;
      pending_.append(buffer.data(), *got);
    }
  }

  asio::awaitable<void> ReadBlocks() {
    std::string name;
    std::vector<std::string> data;
    while (!ctx_.Done()) {
      std::optional<std::string> line = co_await ReadLine();
      if (!line) co_return;
      while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
      if (!line->empty()) {
        if (line->starts_with(':')) continue;
        if (line->starts_with("event:")) {
          name = std::string(base::TrimSpace(std::string_view(*line).substr(6)));
        } else if (line->starts_with("data:")) {
          data.emplace_back(base::TrimSpace(std::string_view(*line).substr(5)));
        }
        continue;
      }
      if (!name.empty() && !data.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < data.size(); ++i) {
          if (i > 0) joined += '\n';
          joined += data[i];
        }
        if (auto payload = ParseProfileEventPayload(name, joined)) {
          events::Event event{name, "", clock_->Now().UTC(), std::move(payload)};
          if (!co_await Put(std::move(event))) co_return;
        }
      }
      name.clear();
      data.clear();
    }
  }

  // Waits for room; false when the subscription ends first (the event is dropped).
  asio::awaitable<bool> Put(events::Event event) {
    while (true) {
      if (ctx_.Done()) co_return false;
      signalled_ = false;
      if (queue_->TrySend(event)) co_return true;
      if (queue_->Closed()) co_return false;
      if (!signalled_ && !ctx_.Done()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  base::Context ctx_;
  std::shared_ptr<StreamBody> body_;
  base::ChanPtr<events::Event> queue_;
  base::CancelFunc stop_;
  std::shared_ptr<base::TimeSource> clock_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer wake_;
  bool signalled_ = false;  // room or the context's end since the last look
  std::string pending_;
  base::ReadyWatcherPtr room_watcher_;
  base::DoneRegistration on_done_;
};

}  // namespace events_reader

EventsStream::EventsStream(int status, std::map<std::string, std::string> headers,
                           std::shared_ptr<StreamBody> body)
    : status_(status), headers_(std::move(headers)), body_(std::move(body)) {}
EventsStream::EventsStream(EventsStream&&) noexcept = default;
EventsStream& EventsStream::operator=(EventsStream&&) noexcept = default;
EventsStream::~EventsStream() { Close(); }

base::Result<std::size_t> EventsStream::Read(std::span<char> buffer) {
  if (!body_) return base::ErrNetClosed;
  return body_->Read(buffer);
}

void EventsStream::Close() {
  if (body_) body_->Close();
}

std::shared_ptr<const events::Payload> ParseProfileEventPayload(std::string_view name,
                                                                std::string_view data) {
  base::Result<base::Json> json = base::Parse(data);
  if (!json.ok()) return nullptr;
  if (name == runtime::kEventNodesAdded || name == runtime::kEventNodesRemoved ||
      name == runtime::kEventNodesUpdated) {
    if (!json->is_array()) return nullptr;
    base::Result<runshared::Nodes> nodes = base::Decode<runshared::Nodes>(*json);
    if (!nodes.ok()) return nullptr;
    return std::make_shared<runtime::NodesPayload>(std::move(*nodes));
  }
  return std::make_shared<JsonPayload>(std::move(*json));
}

base::Result<EventsStream> Client::OpenEventsStream(const base::Context& ctx,
                                                    const std::string& path) {
  Call call("GET", path, std::nullopt, Limit::kNone);
  call.headers = {
      {"Accept", "text/event-stream"}, {"Cache-Control", "no-cache"}, {"Connection", "keep-alive"}};
  base::Result<Request> request = state_->Prepare(ctx, call);
  if (!request.ok()) return request.error();
  base::Result<Transport::Opened> opened = state_->transport->OpenStream(ctx, *request);
  if (!opened.ok()) {
    if (IsConnectionRefused(opened.error())) {
      return base::Errorf("cannot connect; is 'corvad' running and reachable at {}?",
                          state_->socket_url);
    }
    return opened.error();
  }
  Answer& head = opened->head;
  if (head.status == 200) {
    return EventsStream(head.status, std::move(head.headers), std::move(opened->body));
  }
  auto location = head.headers.find("location");
  if (IsRedirectStatus(head.status) && location != head.headers.end() &&
      !location->second.empty()) {
    opened->body->Close();
    return base::Errorf("Get {}: auto redirect is disabled", base::Quote(location->second));
  }
  std::string preview;
  std::array<char, 512> buffer;
  while (preview.size() < kErrorPreview) {
    const std::size_t want = std::min(buffer.size(), kErrorPreview - preview.size());
    base::Result<std::size_t> got = opened->body->Read(std::span(buffer.data(), want));
    if (!got.ok() || *got == 0) break;
    preview.append(buffer.data(), *got);
  }
  opened->body->Close();
  if (!preview.empty()) {
    return base::Errorf("events stream failed: {}", base::TrimSpace(preview));
  }
  if (!head.reason.empty()) {
    return base::Errorf("events stream failed: {} {}", head.status, head.reason);
  }
  return base::Error::New("events stream failed: unexpected response");
}

base::Result<runtime::NodeEventSubscription> Client::SubscribeProfileEvents(
    const base::Context& ctx, const std::string& profile_id) {
  if (base::TrimSpace(profile_id).empty()) return base::Error::New("profile ID required");
  auto [reader_ctx, cancel] = base::WithCancel(ctx);
  base::Result<EventsStream> stream = OpenEventsStream(
      reader_ctx,
      "/profiles/" + boost::urls::encode(profile_id, boost::urls::unreserved_chars) + "/events");
  if (!stream.ok()) {
    cancel();
    return stream.error();
  }
  std::shared_ptr<StreamBody> body = stream->ReleaseBody();
  auto queue = base::MakeChan<events::Event>(kQueueSize);
  auto once = std::make_shared<std::atomic<bool>>(false);
  base::CancelFunc stop = [once, cancel = cancel, body] {
    if (once->exchange(true)) return;
    cancel();
    body->Close();
  };
  auto reader =
      std::make_shared<events_reader::Reader>(reader_ctx, body, queue, stop, state_->clock);
  reader->Start();
  return runtime::NodeEventSubscription{queue, stop};
}

}  // namespace cv::apiclient
