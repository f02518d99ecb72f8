// A folder of recording scripts for tests of programs run through spawn: each script is a shell
// script in a bin folder (mode 0755, in a 0755 folder, so that LookPath trusts it), and "{out}"
// in its body stands for a file beside that folder.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/testsupport/temp_dir.h"

namespace cv::spawn::testing {

class ScriptDir {
 public:
  ScriptDir() {
    ::chmod(root_.c_str(), 0755);
    std::filesystem::create_directory(Bin());
    ::chmod(Bin().c_str(), 0755);
  }
  ScriptDir(const ScriptDir&) = delete;
  ScriptDir& operator=(const ScriptDir&) = delete;

  const std::string& Root() const { return root_; }
  std::string Bin() const { return root_ + "/bin"; }
  std::string Out(const std::string& name = "out") const { return root_ + "/" + name; }

  // Writes bin/name as "#!/bin/sh" and body, with "{out}" replaced.
  void Write(const std::string& name, const std::string& body) const {
    std::string text = "#!/bin/sh\n" + body;
    for (std::size_t at; (at = text.find("{out}")) != std::string::npos;) {
      text.replace(at, 5, root_ + "/out");
    }
    const std::string path = Bin() + "/" + name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
  }

  // The content of a file beside bin, "" when it is missing.
  std::string Read(const std::string& name = "out") const {
    std::ifstream in(Out(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  testsupport::TempDir temp_{"cv-spawn-scripts"};
  const std::string root_ = temp_.path().string();
};

}  // namespace cv::spawn::testing
