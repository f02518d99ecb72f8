#include "pkg/platform/platdns/command_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/config.h"
#include "logging/test_capture.h"
#include "pkg/platform/platdns/fake_runner_testing.h"
#include "pkg/platform/platdns/logger.h"

namespace cv::platdns {
namespace {

using ::testing::EndsWith;

TEST(QuoteIfNeeded, QuotesOnlyTextsThatNeedIt) {
  struct Case {
    std::string name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"plain word", "interface", "interface"},
      {"option", "-Command", "-Command"},
      {"address", "addr=192.0.2.1", "addr=192.0.2.1"},
      {"empty", "", R"("")"},
      {"blank", "Wi-Fi 2", R"("Wi-Fi 2")"},
      {"name argument", R"(name="Wi-Fi")", R"("name=\"Wi-Fi\"")"},
      {"backslash", R"(C:\Windows)", R"("C:\\Windows")"},
      {"single quote", "it's", R"("it's")"},
      {"script", "\n\tClear-DnsClientCache\n\t", R"("\n\tClear-DnsClientCache\n\t")"},
      {"dollar", "$x", R"("$x")"},
      {"braces", "{x}", R"("{x}")"},
      {"non-ASCII printable", "Réseau", "Réseau"},
      {"control character with blank", "a \x01", R"("a \x01")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuoteIfNeeded(c.input), c.want);
  }
}

TEST(LoggedCommandRunner, LogsEachCommandAtTraceLevelBeforeRunningIt) {
  logging::test::LogCapture capture;
  capture.Init({logging::WithLevel(logging::kTraceLevel)});
  SetLogger(logging::NewLogger("DNS"));
  auto fake = std::make_shared<testing::FakeRunner>();
  std::shared_ptr<CommandRunner> runner = NewLoggedCommandRunner(fake);

  EXPECT_FALSE(
      runner->Run("/usr/bin/netsh", {"interface", "ip", "show", "dns", R"(name="Wi-Fi")"}));
  runner->Output("/usr/bin/netsh", {"interface", "ipv4", "show", "interfaces"});
  runner->CombinedOutput("/usr/bin/powershell", {"-Command", "\n\tClear-DnsClientCache\n\t"});
  SetLogger({});

  const std::vector<std::string> lines = logging::test::LinesWithoutTime(capture.Console());
  ASSERT_EQ(lines.size(), 3u) << capture.Console();
  EXPECT_THAT(lines[0], EndsWith(R"(| # /usr/bin/netsh interface ip show dns "name=\"Wi-Fi\"")"));
  EXPECT_THAT(lines[1], EndsWith("| # /usr/bin/netsh interface ipv4 show interfaces"));
  EXPECT_THAT(lines[2],
              EndsWith(R"(| # /usr/bin/powershell -Command "\n\tClear-DnsClientCache\n\t")"));
  EXPECT_EQ(fake->Commands().size(), 3u);
}

TEST(SystemCommandRunner, PassesArgumentsOneByOneAndReportsHowTheProgramEnded) {
  std::shared_ptr<CommandRunner> runner = NewSystemCommandRunner();
  const std::string script = R"(printf '%s|' "$@"; echo; echo oops >&2; exit 3)";

  CommandOutput output = runner->Output("/bin/sh", {"-c", script, "sh", "a b", "$(x)", "'q'"});
  EXPECT_EQ(output.output, "a b|$(x)|'q'|\n");
  EXPECT_EQ(output.error.Message(), "exit status 3");

  CommandOutput combined = runner->CombinedOutput("/bin/sh", {"-c", script, "sh", "x"});
  EXPECT_EQ(combined.output, "x|\noops\n");
  EXPECT_EQ(combined.error.Message(), "exit status 3");

  EXPECT_FALSE(runner->Run("/bin/sh", {"-c", "echo ignored"}));
  EXPECT_EQ(runner->Run("/bin/sh", {"-c", "kill -9 $$"}).Message(), "signal: killed");
  EXPECT_EQ(runner->Run("/nonexistent/netsh", {}).Message(),
            "fork/exec /nonexistent/netsh: no such file or directory");
  // Programs are never searched for.
  EXPECT_EQ(runner->Run("sh", {"-c", "true"}).Message(), R"(program "sh" is not an absolute path)");
}

}  // namespace
}  // namespace cv::platdns
