#include "wireguard/device/logger.h"

#include <fmt/chrono.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/mutex.h"

namespace cv::wireguard::device {
namespace {

LogFunction::Sink StdoutSink(std::string head) {
  return [head = std::move(head)](std::string_view line) {
    static base::Mutex mu;  // whole lines, also from concurrent threads
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    const std::string text = fmt::format("{}{:%Y/%m/%d %H:%M:%S} {}\n", head, local, line);
    base::MutexLock lock(mu);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
}

}  // namespace

Logger NewLogger(int level, std::string prefix) {
  Logger logger;
  if (level > 1) logger.Verbosef = LogFunction(StdoutSink("DEBUG: " + prefix));
  if (level > 0) logger.Errorf = LogFunction(StdoutSink("ERROR: " + prefix));
  return logger;
}

}  // namespace cv::wireguard::device
