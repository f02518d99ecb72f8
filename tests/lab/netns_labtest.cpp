#include "tests/lab/netns.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <filesystem>

#include "tests/lab/command.h"
#include "tests/lab/process.h"

namespace cv::lab {
namespace {

TEST(LabCommand, CapturesOutputErrorAndExitCode) {
  base::Result<CommandResult> result = RunCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(result.ok()) << result.error().Message();
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->out, "out\n");
  EXPECT_EQ(result->err, "err\n");

  base::Result<std::string> checked = RunChecked({"sh", "-c", "echo broken >&2; exit 1"});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().Message(), "sh -c echo broken >&2; exit 1: exit code 1: broken");
  EXPECT_FALSE(RunCommand({"/nonexistent/program"}).ok());
}

TEST(LabProcess, CollectsBothOutputsAsLinesAndTakesInput) {
  auto process = Process::Start({"sh", "-c", "echo one; echo two >&2; read x; echo got $x"});
  ASSERT_TRUE(process.ok()) << process.error().Message();
  ASSERT_TRUE((*process)->AwaitLine("two").ok());
  ASSERT_FALSE((*process)->Send("three"));
  auto got = (*process)->AwaitLine("got ");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first, "got three");
  EXPECT_EQ(got->second, 2u);
  EXPECT_EQ((*process)->CountLines("o"), 3u);
  EXPECT_EQ((*process)->CountLines("o", 1), 2u);
  EXPECT_FALSE((*process)->AwaitLine("never").ok());  // the program has ended
  EXPECT_FALSE(Process::Start({"/nonexistent/program"}).ok());
}

class LabNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = LabUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(LabNetnsTest, VethEndsAreRenamedUpAndGoneWithTheNamespace) {
  std::string near_name;
  {
    auto near = Netns::Create("near");
    auto far = Netns::Create("far");
    ASSERT_TRUE(near.ok()) << near.error().Message();
    ASSERT_TRUE(far.ok()) << far.error().Message();
    near_name = (*near)->name();
    base::Error added = (*near)->AddVeth("wan0", **far, "wan0");
    ASSERT_FALSE(added) << added.Message();

    for (const Netns* ns : {near->get(), far->get()}) {
      SCOPED_TRACE(ns->name());
      base::Result<base::Json> links = ns->IpJson("link show dev wan0");
      ASSERT_TRUE(links.ok()) << links.error().Message();
      ASSERT_EQ(links->size(), 1u);
      EXPECT_EQ((*links)[0]["ifname"], "wan0");
      EXPECT_EQ((*links)[0]["operstate"], "UP");
    }

    bool sees_link = false;
    bool sees_sysfs = false;
    base::Error ran = (*near)->Run([&] {
      sees_link = if_nametoindex("wan0") != 0;
      sees_sysfs = std::filesystem::exists("/sys/class/net/wan0/statistics/rx_bytes");
    });
    ASSERT_FALSE(ran) << ran.Message();
    EXPECT_TRUE(sees_link);
    EXPECT_TRUE(sees_sysfs);
  }
  base::Result<std::string> list = RunChecked({"ip", "netns", "list"});
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ(list->find(near_name), std::string::npos);
}

}  // namespace
}  // namespace cv::lab
