#include "desktop/internal/autostart/autostart.h"

#include <cctype>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/strings.h"

namespace cv::autostart {

base::Result<Config> NormaliseConfig(Config cfg) {
  for (std::string* field : {&cfg.name, &cfg.identifier, &cfg.description, &cfg.exec, &cfg.icon}) {
    *field = std::string(base::TrimSpace(*field));
  }
  if (cfg.name.empty()) return base::Error::New("autostart: missing application name");
  if (cfg.exec.empty()) return base::Error::New("autostart: missing executable path");
  std::filesystem::path exec(cfg.exec);
  if (!exec.is_absolute()) {
    std::error_code ec;
    exec = std::filesystem::absolute(exec, ec);
    if (ec) {
      return base::Errorf("autostart: resolve executable path: {}", base::Error::New(ec.message()));
    }
  }
  cfg.exec = exec.lexically_normal().string();
  cfg.identifier = SanitizeIdentifier(cfg.identifier.empty() ? cfg.name : cfg.identifier);
  if (cfg.identifier.empty()) return base::Error::New("autostart: derived empty identifier");
  return cfg;
}

std::string SanitizeIdentifier(const std::string& text) {
  std::string out;
  bool dash_last = false;
  for (char raw : base::TrimSpace(text)) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw)));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_') {
      out.push_back(c);
      dash_last = false;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
               c == '-') {
      if (!dash_last) out.push_back('-');
      dash_last = true;
    }
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string CommandLine(const std::vector<std::string>& elements) {
  std::string line;
  for (const std::string& element : elements) {
    if (element.empty()) continue;
    if (!line.empty()) line.push_back(' ');
    const bool wrap = element.find_first_of(" \t") != std::string::npos;
    if (!wrap && element.find('"') == std::string::npos) {
      line += element;
      continue;
    }
    if (wrap) line.push_back('"');
    std::size_t backslashes = 0;
    for (char c : element) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') backslashes = backslashes * 2 + 1;
      line.append(backslashes, '\\');
      backslashes = 0;
      line.push_back(c);
    }
    line.append(wrap ? backslashes * 2 : backslashes, '\\');
    if (wrap) line.push_back('"');
  }
  return line;
}

std::string DesktopExec(const std::vector<std::string>& elements) {
  // Characters that make an argument need quotes; inside them four need a backslash.
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  constexpr std::string_view kEscapedInQuotes = "\"`$\\";
  std::string exec;
  for (const std::string& element : elements) {
    if (!exec.empty()) exec.push_back(' ');
    std::string arg;
    const bool quote = element.empty() || element.find_first_of(kReserved) != std::string::npos;
    if (quote) arg.push_back('"');
    for (char c : element) {
      if (quote && kEscapedInQuotes.find(c) != std::string_view::npos) arg.push_back('\\');
      arg.push_back(c);
      if (c == '%') arg.push_back('%');
    }
    if (quote) arg.push_back('"');
    exec += arg;
  }
  // The string-value escapes of the file apply on top of the quoting.
  std::string value;
  for (char c : exec) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value.push_back(c);
    }
  }
  return value;
}

}  // namespace cv::autostart
