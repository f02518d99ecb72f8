// For this package's tests: a temporary folder holding a resolv.conf.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/testsupport/temp_dir.h"

namespace cv::platdns::testing {

inline constexpr char kHostResolvConf[] =
    "# written by the DHCP client\n"
    "nameserver 192.0.2.1\n"
    "nameserver 100.100.0.53\n"
    "nameserver fd00::1\n"
    "search corp.example example\n"
    "options edns0\n";

class TempFolder {
 public:
  std::string Path(const std::string& name) const { return dir_.File(name); }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // The file's text; nullopt when it does not exist.
  static std::optional<std::string> Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  testsupport::TempDir dir_{"cv-platdns"};
};

}  // namespace cv::platdns::testing
