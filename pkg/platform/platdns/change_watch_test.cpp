#include "pkg/platform/platdns/change_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/chan.h"
#include "base/executor.h"
#include "logging/config.h"
#include "logging/test_capture.h"
#include "pkg/platform/platdns/logger.h"
#include "tests/testsupport/temp_dir.h"

namespace cv::platdns {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Entry kA{base::MustParseAddrPort("192.0.2.1:53"), "dhcp"};
const Entry kB{base::MustParseAddrPort("192.0.2.2:53"), "dhcp"};
const Entry kC{base::MustParseAddrPort("192.0.2.3:53"), "static"};

// What the watch reads: a list the test sets, and how often it was read.
class ScriptedReader {
 public:
  void Set(std::vector<Entry> list) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
  }
  void FailWith(base::Error err) {
    std::lock_guard lock(mu_);
    error_ = std::move(err);
  }
  // Only the next read fails.
  void FailNextWith(base::Error err) {
    std::lock_guard lock(mu_);
    error_ = std::move(err);
    fail_once_ = true;
  }
  int Reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // Waits (at most 5 s) until the watch has read more than `reads` times.
  bool WaitForReadsAbove(int reads) {
    std::unique_lock lock(mu_);
    return read_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return reads_ > reads; });
  }
  EntriesReader Reader() {
    return [this]() -> base::Result<std::vector<Entry>> {
      std::lock_guard lock(mu_);
      ++reads_;
      read_cv_.notify_all();
      if (error_) {
        base::Error err = error_;
        if (fail_once_) error_ = {};
        return err;
      }
      return list_;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable read_cv_;
  std::vector<Entry> list_;
  base::Error error_;
  bool fail_once_ = false;
  int reads_ = 0;
};

class TempFile {
 public:
  TempFile() { Write("initial\n"); }
  std::string path() const { return dir_.File("resolv.conf"); }
  void Write(const std::string& text) const { std::ofstream(path()) << text; }

 private:
  testsupport::TempDir dir_{"cv-platdns"};
};

std::optional<std::vector<Entry>> Next(base::Chan<std::vector<Entry>>& reports) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
  base::Result<std::vector<Entry>> report = reports.Recv(ctx);
  cancel();
  if (!report.ok()) return std::nullopt;
  return *report;
}

TEST(WatchForDNSChanges, ReportsTheCurrentListThenOnlyListsThatDiffer) {
  TempFile file;
  ScriptedReader reader;
  reader.Set({kA});
  base::Chan<std::vector<Entry>> reports(16);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  {
    ChangeWatches watches;
    ASSERT_FALSE(WatchForDNSChanges(
        ctx, watches, InotifyChangeNotifier({file.path()}), reader.Reader(),
        [&](const std::vector<Entry>& list) { reports.TrySend(list); }, nullptr));
    EXPECT_EQ(Next(reports), std::vector<Entry>({kA}));

    reader.Set({kA, kB});
    file.Write("two\n");
    EXPECT_EQ(Next(reports), std::vector<Entry>({kA, kB}));

    // The same entries in another order are no change.
    int reads = reader.Reads();
    reader.Set({kB, kA});
    file.Write("reordered\n");
    ASSERT_TRUE(reader.WaitForReadsAbove(reads));
    reader.Set({kC});
    file.Write("three\n");
    EXPECT_EQ(Next(reports), std::vector<Entry>({kC}));
    cancel();
  }  // the watches end with their owner
  EXPECT_FALSE(reports.TryRecv().has_value());
}

TEST(WatchForDNSChanges, AnEmptyFirstListIsNotReportedAndReplacementsAreSeen) {
  TempFile file;
  ScriptedReader reader;
  base::Chan<std::vector<Entry>> reports(16);
  ChangeWatches watches;
  ASSERT_FALSE(WatchForDNSChanges(
      base::Background(), watches, InotifyChangeNotifier({file.path()}), reader.Reader(),
      [&](const std::vector<Entry>& list) { reports.TrySend(list); }, nullptr));
  ASSERT_TRUE(reader.WaitForReadsAbove(0));

  // Replaced by rename, as resolver configuration usually is.
  reader.Set({kB});
  const std::string temp = file.path() + ".new";
  std::ofstream(temp) << "replaced\n";
  std::filesystem::rename(temp, file.path());
  EXPECT_EQ(Next(reports), std::vector<Entry>({kB}));
}  // the owner's destruction ends the watch

class ScriptedNotifier : public ChangeNotifier {
 public:
  explicit ScriptedNotifier(std::vector<base::Error> arm_results)
      : arm_results_(std::move(arm_results)) {}
  base::Error Arm() override {
    if (arms_ >= arm_results_.size()) return {};
    return arm_results_[arms_++];
  }
  // Always signalled.
  void AsyncWait(std::function<void()> ready) override {
    boost::asio::post(base::Executor::Get().io(), std::move(ready));
  }
  void CancelWait() override {}
  base::Result<bool> Take() override { return true; }

 private:
  std::vector<base::Error> arm_results_;
  std::size_t arms_ = 0;
};

TEST(WatchForDNSChanges, AFailingWatchEndsAndTellsItsUser) {
  logging::test::LogCapture capture;
  capture.Init();
  SetLogger(logging::NewLogger("DNS"));
  const base::Error boom = base::Error::New("boom");
  struct Case {
    std::string name;
    std::vector<base::Error> arms;
    bool read_fails;
    std::string want_log;
  };
  const Case cases[] = {
      {"registration fails after the first pass",
       {base::Error(), boom},
       false,
       "platdns: registry change notification registration failed: boom"},
      {"first read fails", {}, true, "platdns: failed to read DNS entries: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader reader;
    reader.Set({kA});
    if (c.read_fails) reader.FailWith(boom);
    struct Failure {
      base::Error err;
    };
    base::Chan<Failure> failures(4);
    ChangeWatches watches;
    ASSERT_FALSE(WatchForDNSChanges(
        base::Background(), watches,
        [&]() -> base::Result<std::unique_ptr<ChangeNotifier>> {
          return std::unique_ptr<ChangeNotifier>(std::make_unique<ScriptedNotifier>(c.arms));
        },
        reader.Reader(), [](const std::vector<Entry>&) {},
        [&](const base::Error& err) { failures.TrySend(Failure{err}); }));
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(5));
    base::Result<Failure> failure = failures.Recv(ctx);
    cancel();
    ASSERT_TRUE(failure.ok());
    EXPECT_TRUE(failure->err.Is(boom));
    EXPECT_THAT(capture.Console(), HasSubstr(c.want_log));
  }
  SetLogger({});
}

TEST(WatchForDNSChanges, ReadFailuresAfterAChangeAreLoggedAndTheWatchGoesOn) {
  logging::test::LogCapture capture;
  capture.Init();
  SetLogger(logging::NewLogger("DNS"));
  TempFile file;
  ScriptedReader reader;
  reader.Set({kA});
  base::Chan<std::vector<Entry>> reports(16);
  bool failed = false;
  {
    ChangeWatches watches;
    ASSERT_FALSE(WatchForDNSChanges(
        base::Background(), watches, InotifyChangeNotifier({file.path()}), reader.Reader(),
        [&](const std::vector<Entry>& list) { reports.TrySend(list); },
        [&](const base::Error&) { failed = true; }));
    EXPECT_EQ(Next(reports), std::vector<Entry>({kA}));

    const int reads = reader.Reads();
    reader.FailNextWith(base::Error::New("netsh is gone"));
    file.Write("changed\n");
    // The failed read, then the next pass's read.
    ASSERT_TRUE(reader.WaitForReadsAbove(reads + 1));
  }
  SetLogger({});
  EXPECT_THAT(
      capture.Console(),
      HasSubstr("platdns: failed to read DNS entries after registry change: netsh is gone"));
  EXPECT_FALSE(failed);
}

TEST(WatchForDNSChanges, SetUpFailuresAreReturned) {
  ChangeWatches watches;
  ScriptedReader reader;
  const base::Error err = WatchForDNSChanges(
      base::Background(), watches, InotifyChangeNotifier({"/nonexistent-cv-folder/resolv.conf"}),
      reader.Reader(), [](const std::vector<Entry>&) {}, nullptr);
  EXPECT_EQ(err.Message(),
            "failed to open registry key for DNS watch: watching /nonexistent-cv-folder: no such "
            "file or directory");
}

}  // namespace
}  // namespace cv::platdns
