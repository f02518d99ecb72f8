#include "pkg/filestore/trusted_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "pkg/filestore/test_fixture.h"

namespace cv::filestore {
namespace {

constexpr uid_t kTrustTestUid = 61001;

class CheckTrustedPathTest : public testing::FilestoreTest {};

TEST_F(CheckTrustedPathTest, JudgesEveryElementOfTheResolvedPath) {
  struct Case {
    const char* name;
    std::function<void()> setup;  // works on cfg/ and cfg/corvad.env
    const char* path;             // checked, below the test's folder
    const char* want_error;       // empty: trusted; else the error's tail
  };
  const Case cases[] = {
      {"root's private file", [] {}, "cfg/corvad.env", ""},
      {"file of another user", [this] { Chown(Path("cfg/corvad.env"), kTrustTestUid); },
       "cfg/corvad.env", "/cfg/corvad.env: owned by uid 61001"},
      {"file writable by others", [this] { Chmod(Path("cfg/corvad.env"), 0666); }, "cfg/corvad.env",
       "/cfg/corvad.env: writable by group or others"},
      {"file writable by group", [this] { Chmod(Path("cfg/corvad.env"), 0620); }, "cfg/corvad.env",
       "/cfg/corvad.env: writable by group or others"},
      {"folder writable by all", [this] { Chmod(Path("cfg"), 0777); }, "cfg/corvad.env",
       "/cfg: writable by group or others"},
      {"folder of another user", [this] { Chown(Path("cfg"), kTrustTestUid); }, "cfg/corvad.env",
       "/cfg: owned by uid 61001"},
      {"sticky ancestor writable by all", [this] { Chmod(Path("cfg"), 01777); }, "cfg/corvad.env",
       ""},
      {"sticky folder itself writable by all", [this] { Chmod(Path("cfg"), 01777); }, "cfg",
       "/cfg: writable by group or others"},
      {"missing folder judged by its existing parent", [] {}, "cfg/state/run", ""},
      {"missing folder under a sticky folder", [this] { Chmod(Path("cfg"), 01777); }, "cfg/state",
       ""},
      {"missing folder under a folder of another user",
       [this] { Chown(Path("cfg"), kTrustTestUid); }, "cfg/state", "/cfg: owned by uid 61001"},
      {"link of another user to a trusted file",
       [this] {
         std::filesystem::create_symlink(Path("cfg/corvad.env"), Path("cfg/link.env"));
         ASSERT_EQ(::lchown(Path("cfg/link.env").c_str(), kTrustTestUid, kTrustTestUid), 0);
       },
       "cfg/link.env", ""},
      {"link to a file of another user",
       [this] {
         WriteText(Path("other.env"), "X=1\n");
         Chown(Path("other.env"), kTrustTestUid);
         std::filesystem::create_symlink(Path("other.env"), Path("cfg/link.env"));
       },
       "cfg/link.env", "/other.env: owned by uid 61001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Path("cfg"));
    std::filesystem::remove(Path("other.env"));
    ASSERT_EQ(::mkdir(Path("cfg").c_str(), 0700), 0);
    WriteText(Path("cfg/corvad.env"), "CV_SKIP_SIGNATURE_CHECK=true\n");
    Chmod(Path("cfg/corvad.env"), 0600);
    c.setup();
    const base::Error err = CheckTrustedPath(Path(c.path));
    if (std::string(c.want_error).empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), root_ + c.want_error);
    }
  }
}

TEST_F(CheckTrustedPathTest, ProcessOfAnotherUserTrustsOnlyRootAndItself) {
  ASSERT_EQ(::mkdir(Path("cfg").c_str(), 0755), 0);
  Chmod(root_, 0755);
  WriteText(Path("cfg/root.env"), "");
  WriteText(Path("cfg/own.env"), "");
  WriteText(Path("cfg/foreign.env"), "");
  Chmod(Path("cfg/root.env"), 0644);
  Chown(Path("cfg/own.env"), kTrustTestUid);
  Chown(Path("cfg/foreign.env"), kTrustTestUid + 1);
  const std::string verdicts = RunAs(kTrustTestUid, [this] {
    std::string out;
    for (const char* name : {"root.env", "own.env", "foreign.env"}) {
      out += CheckTrustedPath(Path(std::string("cfg/") + name)).Message() + "|";
    }
    return out;
  });
  EXPECT_EQ(verdicts, "||" + Path("cfg/foreign.env") + ": owned by uid 61002|");
}

}  // namespace
}  // namespace cv::filestore
