#include "pkg/filestore/bootstrap_secret.h"

#include <openssl/crypto.h>
#include <stdio.h>

#include <string_view>

#include "pkg/filestore/files.h"
#include "pkg/filestore/folder_settings.h"
#include "pkg/filestore/path_error.h"
#include "pkg/filestore/path_util.h"
#include "pkg/filestore/paths.h"
#include "pkg/filestore/platform.h"
#include "pkg/utils/random.h"

namespace cv::filestore {
namespace {

constexpr std::size_t kSecretBytes = 32;

// Where a user's secret file lies below the user's home folder.
const std::vector<std::string_view> kSecretFolders = {"AppData", "Local", "Corvanet"};
constexpr std::string_view kSecretFile = "bootstrap.secret";

bool SameSecret(std::string_view stored, std::string_view presented) {
  return stored.size() == presented.size() &&
         CRYPTO_memcmp(stored.data(), presented.data(), stored.size()) == 0;
}

// A user's secret file, read as the agent reads users' files (platform.h, ReadUserFile).
base::Result<UserFile> ReadSecretOf(const std::string& users_root, const std::string& home,
                                    std::size_t max_bytes) {
  return ReadUserFile(users_root, home, kSecretFolders, kSecretFile, max_bytes);
}

}  // namespace

base::Result<std::string> ReadOrCreateBootstrapSecret(const std::string& subject) {
  CV_ASSIGN_OR_RETURN(std::string home, CurrentUserHomeDir());
  const std::string path = OsUserBootstrapSecret(home);
  CV_RETURN_IF_ERROR(EnsureProtectedUserDirExists(subject, ParentDir(path)));

  base::Result<std::string> stored = ReadFile(path);
  if (stored.ok() && !stored->empty()) return stored;
  if (!stored.ok() && !stored.error().Is(ErrNotExist)) return stored.error();

  const std::string secret = utils::RandomOpaque(kSecretBytes);
  // The file appears complete or not at all, so a second client never reads half a secret.
  base::Error err = WriteNewFileAtomically(path, secret);
  if (err.Is(ErrExist)) {
    // Another client was first, or an empty file was left behind.
    stored = ReadFile(path);
    if (stored.ok() && !stored->empty()) return stored;
    ::rename(path.c_str(), (path + ".replaced").c_str());
    err = WriteNewFileAtomically(path, secret);
  }
  if (err) return base::Errorf("create bootstrap secret: {}", err);
  return secret;
}

base::Result<std::string> ResolveSubjectBySecret(const std::string& secret) {
  if (secret.empty()) return base::Error::New("empty secret");
  const std::string users_root = GetFolderSettings().users_root;
  base::Result<std::vector<std::string>> homes = ListFolders(users_root);
  if (homes.ok()) {
    for (const std::string& home : *homes) {
      // One byte more than the secret tells a longer file from an equal one.
      base::Result<UserFile> file = ReadSecretOf(users_root, home, secret.size() + 1);
      if (file.ok() && SameSecret(file->content, secret) && !file->owner.empty()) {
        return file->owner;
      }
    }
  }
  return base::Error::New("secret not found");
}

base::Result<std::vector<std::string>> GetSubjects() {
  const std::string users_root = GetFolderSettings().users_root;
  base::Result<std::vector<std::string>> homes = ListFolders(users_root);
  if (!homes.ok()) return base::Error::New("cannot read user root");
  std::vector<std::string> subjects;
  for (const std::string& home : *homes) {
    // One byte tells an empty file from a secret.
    base::Result<UserFile> file = ReadSecretOf(users_root, home, 1);
    if (file.ok() && !file->content.empty() && !file->owner.empty()) {
      subjects.push_back(file->owner);
    }
  }
  return subjects;
}

}  // namespace cv::filestore
