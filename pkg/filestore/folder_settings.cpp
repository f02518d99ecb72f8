#include "pkg/filestore/folder_settings.h"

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

}  // namespace cv::filestore
