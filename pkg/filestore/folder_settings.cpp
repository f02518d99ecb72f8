#include "pkg/filestore/folder_settings.h"

#include <cstdlib>
#include <mutex>
#include <utility>

namespace cv::filestore {
namespace {

struct Store {
  std::mutex mu;
  FolderSettings settings = DefaultFolderSettings();
};

Store& TheStore() {
  static Store store;
  return store;
}

}  // namespace

FolderSettings GetFolderSettings() {
  Store& store = TheStore();
  std::lock_guard lock(store.mu);
  return store.settings;
}

void SetFolderSettings(FolderSettings settings) {
  Store& store = TheStore();
  std::lock_guard lock(store.mu);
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
