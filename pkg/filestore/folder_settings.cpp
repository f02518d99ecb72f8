#include "pkg/filestore/folder_settings.h"

#include <cstdlib>
#include <utility>

#include "base/mutex.h"

namespace cv::filestore {
namespace {

struct Store {
  base::Mutex mu;
  FolderSettings settings GUARDED_BY(mu) = DefaultFolderSettings();
};

Store& TheStore() {
  static Store store;
  return store;
}

}  // namespace

FolderSettings GetFolderSettings() {
  Store& store = TheStore();
  base::MutexLock lock(store.mu);
  return store.settings;
}

void SetFolderSettings(FolderSettings settings) {
  Store& store = TheStore();
  base::MutexLock lock(store.mu);
  store.settings = std::move(settings);
}

void ApplyProgramDataEnv() {
  const char* program_data = std::getenv("PROGRAMDATA");
  if (program_data == nullptr || *program_data == '\0') return;
  FolderSettings settings = GetFolderSettings();
  settings.program_data_dir = program_data;
  SetFolderSettings(std::move(settings));
}

}  // namespace cv::filestore
