// For this package's tests: a runtime Context over fresh identity files, a connector whose
// connections have no socket, the uplink's log lines and its notifications.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/io_errors.h"
#include "base/manual_clock.h"
#include "logging/config.h"
#include "logging/stream.h"
#include "logging/test_hooks.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/runtime/runshared/runshared_testing.h"
#include "pkg/uplink/websocket/connection.h"

namespace cv::websocket::testing {

// How long a test waits for something that must come; it fails instead of hanging.
inline constexpr auto kAwaitLimit = std::chrono::seconds(120);

// The next item of chan; throws (failing the test) when none came within kAwaitLimit.
template <class T>
T AwaitRecv(const base::ChanPtr<T>& chan) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kAwaitLimit);
  base::Result<T> item = chan->Recv(ctx);
  cancel();
  if (!item.ok()) throw std::runtime_error("awaited item did not come: " + item.error().Message());
  return std::move(*item);
}

// The Context over the identity files in dir, whose profile's controller is controller.
inline base::Result<std::shared_ptr<runshared::Context>> OpenTestContext(
    const std::filesystem::path& dir, const std::string& controller = "ctrl.example") {
  system::SystemCfg cfg;
  cfg.version = "1.2.3";
  return runshared::NewContext("", "system", "Work", controller, 40000, cfg,
                               runshared::testing::PathsIn(dir));
}

inline base::Result<std::shared_ptr<runshared::Context>> NewTestContext(
    const std::filesystem::path& dir, const std::string& serial) {
  if (!runshared::testing::WriteIdentityFiles(dir, serial)) {
    return base::Error::New("cannot write identity files");
  }
  return OpenTestContext(dir);
}

// A connection that keeps what is written and reports a read failure when closed.
class FakeConnection final : public Connection {
 public:
  explicit FakeConnection(ConnectionHandlers handlers) : handlers_(std::move(handlers)) {}

  base::Error WriteText(std::string text) override {
    if (closed_) return base::ErrNetClosed;
    written->Send(std::move(text));
    return {};
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    handlers_.on_read_failed(base::ErrNetClosed);
  }
  void ResumeReading() override {}

  // As the receive task does it: the message is classified on the caller's thread.
  void Receive(std::string_view text) { handlers_.on_text(text); }
  void PingFails(const base::Error& err) { handlers_.on_ping_failed(err); }
  bool closed() const { return closed_; }

  const base::ChanPtr<std::string> written = base::MakeChan<std::string>(1024);

 private:
  const ConnectionHandlers handlers_;
  std::atomic<bool> closed_{false};
};

// Opens FakeConnections, or refuses while refuse is set; each attempt puts the clock's time on
// attempts and each connection on opened.
class FakeConnector {
 public:
  explicit FakeConnector(std::shared_ptr<base::TimeSource> clock) : clock_(std::move(clock)) {}

  Connector AsConnector() {
    return [this](const base::Context&, const DialTarget& target,
                  ConnectionHandlers handlers) -> base::Result<Dialed> {
      last_target_headers = target.headers;
      attempts->Send(clock_->Now());
      if (refuse) return base::Error::New("refused");
      auto connection = std::make_shared<FakeConnection>(std::move(handlers));
      opened->Send(connection);
      return Dialed{connection, nullptr};
    };
  }

  std::atomic<bool> refuse{false};
  std::map<std::string, std::string> last_target_headers;
  const base::ChanPtr<base::Time> attempts = base::MakeChan<base::Time>(64);
  const base::ChanPtr<std::shared_ptr<FakeConnection>> opened =
      base::MakeChan<std::shared_ptr<FakeConnection>>(64);

 private:
  std::shared_ptr<base::TimeSource> clock_;
};

// Every record of one logger ("Uplink" unless named) while it exists.
class UplinkLog {
 public:
  explicit UplinkLog(std::string logger = "Uplink") : logger_(std::move(logger)) {
    static const bool configured = [] {
      logging::InitLogger({logging::test::WithConsoleFd(open("/dev/null", O_WRONLY)),
                           logging::WithLevel(logging::kInfoLevel)});
      return true;
    }();
    (void)configured;
    std::tie(records_, cancel_) =
        logging::SubscribeWithOptions(base::Background(), 4096, logging::kSillyLevel, {});
  }
  ~UplinkLog() { cancel_(); }

  // The messages taken so far at level and above, as "LEVEL message".
  std::vector<std::string> Take() {
    while (std::optional<logging::Record> record = records_->TryRecv()) {
      if (record->logger == logger_) {
        lines_.push_back(std::string(record->level.String()) + " " + record->message);
      }
    }
    return lines_;
  }
  bool Contains(const std::string& text) {
    for (const std::string& line : Take()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Blocks until count lines containing text have been logged; throws (failing the test) when
  // they did not come within kAwaitLimit.
  void Await(const std::string& text, int count = 1) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kAwaitLimit);
    while (Count(text) < count) {
      base::Result<logging::Record> record = records_->Recv(ctx);
      if (!record.ok()) {
        cancel();
        throw std::runtime_error("awaited log line did not come: " + text);
      }
      if (record->logger == logger_) {
        lines_.push_back(std::string(record->level.String()) + " " + record->message);
      }
    }
    cancel();
  }
  int Count(const std::string& text) {
    int n = 0;
    for (const std::string& line : Take()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  const std::string logger_;
  base::ChanPtr<logging::Record> records_;
  base::CancelFunc cancel_;
  std::vector<std::string> lines_;
};

}  // namespace cv::websocket::testing
