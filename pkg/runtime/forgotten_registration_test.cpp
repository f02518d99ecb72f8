#include "pkg/runtime/forgotten_registration.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cv::runtime {
namespace {

// Paths whose files live in a map.
filestore::RuntimePaths MapPaths(std::shared_ptr<std::map<std::string, std::string>> files) {
  filestore::RuntimePaths paths;
  paths.state_dir = "/state";
  paths.read_file = [files](const std::string& path) -> base::Result<std::string> {
    auto it = files->find(path);
    if (it == files->end()) return base::Error::New("no such file");
    return it->second;
  };
  paths.write_file = [files](const std::string& path, std::string_view data) {
    (*files)[path] = std::string(data);
    return base::Error();
  };
  paths.delete_file = [files](const std::string& path) {
    files->erase(path);
    return base::Error();
  };
  return paths;
}

TEST(ForgottenRegistrationMarkTest, TakeUpKeepsOutOnlyTheForgottenOrganization) {
  struct Case {
    std::string name;
    std::string marked;  // the organisation the stored mark names; empty: no mark
    std::string welcome;
    bool want_taken_up;
    bool want_mark_kept;
  };
  const std::vector<Case> cases = {
      {"no mark", "", "org-1", true, false},
      {"the forgotten organisation", "org-1", "org-1", false, true},
      {"another organisation removes the mark", "org-1", "org-2", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = std::make_shared<std::map<std::string, std::string>>();
    const filestore::RuntimePaths paths = MapPaths(files);
    if (!c.marked.empty()) {
      ASSERT_FALSE(WriteForgottenRegistration(paths, c.marked));
    }
    ForgottenRegistrationMark mark(paths, logging::NewLogger("Test"));
    mark.Load();
    EXPECT_EQ(mark.TakeUp(c.welcome), c.want_taken_up);
    EXPECT_EQ(mark.Held(), c.want_mark_kept);
    EXPECT_EQ(ForgottenOrganization(paths), c.want_mark_kept ? c.marked : "");
  }
}

TEST(ForgottenRegistrationMarkTest, RecordHoldsTheMarkOnlyWhenWritten) {
  auto files = std::make_shared<std::map<std::string, std::string>>();
  filestore::RuntimePaths paths = MapPaths(files);
  ForgottenRegistrationMark written(paths, logging::NewLogger("Test"));
  ASSERT_FALSE(written.Record("org-1"));
  EXPECT_EQ(written.Organization(), "org-1");
  EXPECT_EQ(ForgottenOrganization(paths), "org-1");

  paths.write_file = [](const std::string&, std::string_view) {
    return base::Error::New("disk full");
  };
  ForgottenRegistrationMark refused(paths, logging::NewLogger("Test"));
  const base::Error err = refused.Record("org-2");
  EXPECT_EQ(err.Message(), "recording forgotten registration: disk full");
  EXPECT_FALSE(refused.Held());
}

}  // namespace
}  // namespace cv::runtime
