#include "pkg/platform/platdns/command_runner.h"

#include <fmt/format.h>

#include <utility>

#include "base/strings.h"
#include "pkg/platform/platdns/logger.h"

namespace cv::platdns {
namespace {

constexpr std::string_view kCharsNeedingQuotes = " \t\n\r\"'\\`$|&;<>*?()[]{}";

class LoggedCommandRunner : public CommandRunner {
 public:
  explicit LoggedCommandRunner(std::shared_ptr<CommandRunner> runner)
      : runner_(std::move(runner)) {}

  base::Error Run(const std::string& program, const std::vector<std::string>& args) override {
    LogCommand(program, args);
    return runner_->Run(program, args);
  }
  CommandOutput Output(const std::string& program, const std::vector<std::string>& args) override {
    LogCommand(program, args);
    return runner_->Output(program, args);
  }
  CommandOutput CombinedOutput(const std::string& program,
                               const std::vector<std::string>& args) override {
    LogCommand(program, args);
    return runner_->CombinedOutput(program, args);
  }

 private:
  static void LogCommand(const std::string& program, const std::vector<std::string>& args) {
    const logging::Logger log = Log();
    if (log.CurrLevel() > logging::kTraceLevel) return;  // skip building the line
    std::string line = QuoteIfNeeded(program);
    for (const std::string& arg : args) {
      line += ' ';
      line += QuoteIfNeeded(arg);
    }
    log.Tracef("# {}", line);
  }

  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace

std::shared_ptr<CommandRunner> NewLoggedCommandRunner(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<LoggedCommandRunner>(std::move(runner));
}

std::string QuoteIfNeeded(std::string_view text) {
  if (!text.empty() && text.find_first_of(kCharsNeedingQuotes) == std::string_view::npos) {
    return std::string(text);
  }
  return base::Quote(text);
}

}  // namespace cv::platdns
