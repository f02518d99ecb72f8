// The two machine folders that the storage layout starts from. The daemon may change them once
// at start; tests point them at temporary folders. Safe to use from any thread.
#pragma once

#include <string>

namespace cv::filestore {

struct FolderSettings {
  // Base of the first configuration, state and run candidate ("Corvanet" below it); empty leaves
  // that candidate out. Default "/var/lib".
  std::string program_data_dir;
  // The folder that holds one home folder per user. Default "/home".
  std::string users_root;
};

FolderSettings DefaultFolderSettings();
FolderSettings GetFolderSettings();
void SetFolderSettings(FolderSettings settings);
// PROGRAMDATA, when set and not empty, becomes program_data_dir: the daemon and the programs
// that look for it must agree on the folders.
void ApplyProgramDataEnv();

}  // namespace cv::filestore
