#include "pkg/dnsmsg/name.h"

#include <fmt/format.h>

#include <cctype>

#include "base/error.h"

namespace cv::dnsmsg {
namespace {

// Bytes dnspython escapes with a backslash inside a label; others outside 0x21-0x7e as \DDD.
bool IsEscapedSpecial(unsigned char c) {
  return c == '"' || c == '(' || c == ')' || c == '.' || c == ';' || c == '\\' || c == '@' ||
         c == '$';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

base::Result<std::vector<std::string>> NameLabels(std::string_view text) {
  std::vector<std::string> labels;
  if (text == ".") return labels;
  if (text.empty()) return base::Error::New("empty domain name");
  std::string label;
  std::size_t wire = 1;  // the root label
  auto finish = [&]() -> base::Error {
    if (label.empty()) return base::Errorf("empty label in domain name {:?}", text);
    if (label.size() > kMaxLabelLength) {
      return base::Errorf("label longer than 63 bytes in domain name {:?}", text);
    }
    wire += label.size() + 1;
    if (wire > kMaxNameWireLength) {
      return base::Errorf("domain name {:?} longer than 255 bytes", text);
    }
    labels.push_back(std::move(label));
    label.clear();
    return {};
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (base::Error err = finish()) return err;
      continue;
    }
    if (c != '\\') {
      label.push_back(c);
      continue;
    }
    if (i + 1 >= text.size()) return base::Errorf("bad escape in domain name {:?}", text);
    if (!IsDigit(text[i + 1])) {
      label.push_back(text[++i]);
      continue;
    }
    if (i + 3 >= text.size() || !IsDigit(text[i + 2]) || !IsDigit(text[i + 3])) {
      return base::Errorf("bad escape in domain name {:?}", text);
    }
    const int value = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
    if (value > 255) return base::Errorf("bad escape in domain name {:?}", text);
    label.push_back(static_cast<char>(value));
    i += 3;
  }
  if (!label.empty()) {
    if (base::Error err = finish()) return err;
  }
  return labels;
}

std::string NameText(const std::vector<std::string>& labels) {
  if (labels.empty()) return ".";
  std::string out;
  for (const std::string& label : labels) {
    for (const char ch : label) {
      const auto c = static_cast<unsigned char>(ch);
      if (IsEscapedSpecial(c)) {
        out.push_back('\\');
        out.push_back(ch);
      } else if (c > 0x20 && c < 0x7f) {
        out.push_back(ch);
      } else {
        out += fmt::format("\\{:03d}", c);
      }
    }
    out.push_back('.');
  }
  return out;
}

bool IsDomainName(std::string_view text) { return NameLabels(text).ok(); }

std::string CanonicalName(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

bool EqualNames(std::string_view a, std::string_view b) {
  return CanonicalName(a) == CanonicalName(b);
}

}  // namespace cv::dnsmsg
