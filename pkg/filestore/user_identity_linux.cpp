#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <vector>

#include "pkg/filestore/path_util.h"
#include "pkg/filestore/user_identity.h"

namespace cv::filestore {
namespace {

std::optional<uid_t> SubjectUid(const std::string& subject) {
  uid_t uid = 0;
  const char* end = subject.data() + subject.size();
  auto [ptr, ec] = std::from_chars(subject.data(), end, uid);
  if (subject.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return uid;
}

gid_t GroupFor(uid_t uid, const std::string& path) {
  std::vector<char> buffer(16 * 1024);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_gid;
  }
  for (std::string dir = CleanPath(path);; dir = ParentDir(dir)) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
      return st.st_gid;
    }
    if (dir == "/" || dir == ".") break;
  }
  return static_cast<gid_t>(uid);
}

}  // namespace

ScopedUserFsIdentity::ScopedUserFsIdentity(const std::string& subject, const std::string& path) {
  if (::geteuid() != 0) return;
  std::optional<uid_t> uid = SubjectUid(subject);
  if (!uid) {
    err_ = base::Errorf("subject {} is not a user id", subject);
    return;
  }
  const gid_t gid = GroupFor(*uid, path);
  // -1 changes nothing and answers the current value.
  previous_uid_ = static_cast<unsigned>(::setfsuid(static_cast<uid_t>(-1)));
  previous_gid_ = static_cast<unsigned>(::setfsgid(static_cast<gid_t>(-1)));
  ::setfsgid(gid);
  ::setfsuid(*uid);
  switched_ = true;
  if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != *uid ||
      static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != gid) {
    err_ = base::Errorf("cannot take the file identity of user {}", subject);
  }
}

ScopedUserFsIdentity::~ScopedUserFsIdentity() {
  if (!switched_) return;
  ::setfsuid(static_cast<uid_t>(previous_uid_));
  ::setfsgid(static_cast<gid_t>(previous_gid_));
}

}  // namespace cv::filestore
