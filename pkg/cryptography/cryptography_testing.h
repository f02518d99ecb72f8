// Helpers for this package's tests, which check the code against independent tools (Debian's
// python3 with its cryptography module, the openssl command line, zbarimg).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "tests/testsupport/shell.h"
#include "tests/testsupport/temp_dir.h"

namespace cv::cryptography::testing {

// Two hexadecimal digits per byte.
inline base::Bytes HexToBytes(std::string_view hex) {
  base::Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

inline bool IsExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

inline constexpr const char* kOpenssl = "/usr/bin/openssl";

using testsupport::TempDir;

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteWholeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline constexpr const char* kPython = "/usr/bin/python3";

// Whether Debian's python3 with its cryptography module can run.
inline bool HavePythonCryptography() {
  static const bool have =
      IsExecutable(kPython) &&
      testsupport::RunShell(std::string(kPython) + " -c 'import cryptography, hashlib' 2>/dev/null")
              .exit_code == 0;
  return have;
}

// Runs a Python script with arguments that need no quoting (hex, plain words).
inline testsupport::ShellResult RunPython(const TempDir& dir, const std::string& script,
                                          const std::string& args) {
  const std::string path = dir.File("script.py");
  WriteWholeFile(path, script);
  return testsupport::RunShell(std::string(kPython) + " " + path + " " + args);
}

// The controller's side of the node cipher as a Python script (testdata beside this file):
// arguments are groups of node public key, serial, purpose and plain text (keys and text in
// hex); it prints one message a line, in hex.
inline std::string ControllerEncryptScript() {
  return (std::filesystem::path(__FILE__).parent_path() / "testdata" / "controller_encrypt.py")
      .string();
}

// Runs the controller's script with arguments that need no quoting.
inline testsupport::ShellResult RunControllerEncrypt(const std::string& args) {
  return testsupport::RunShell(std::string(kPython) + " " + ControllerEncryptScript() + " " + args);
}

// The user's side of NodeUserCipher as a Python script (testdata beside this file): arguments
// user private key, node public key, serial, e-mail, purpose and message (keys and message in
// hex); it prints the plain text.
inline testsupport::ShellResult RunUserDecrypt(const std::string& args) {
  const std::string script =
      (std::filesystem::path(__FILE__).parent_path() / "testdata" / "user_decrypt.py").string();
  return testsupport::RunShell(std::string(kPython) + " " + script + " " + args);
}

}  // namespace cv::cryptography::testing
