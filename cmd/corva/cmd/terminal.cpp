#include "cmd/corva/cmd/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <locale.h>
#include <clocale>
#include <cwchar>

#include "cmd/corva/cmd/utf8.h"
#include "logging/level.h"

namespace cv::corva {

bool IsTerminalFile(int fd) { return fd >= 0 && isatty(fd) == 1; }

bool IsTerminalWriter(const Writer& writer) { return IsTerminalFile(writer.fd()); }

bool IsInteractiveCommand(const Invocation& inv) {
  return IsTerminalFile(inv.in_fd) && IsTerminalWriter(inv.err);
}

void PrepareOutput(const Invocation& inv) {
  logging::SetColors(logging::ColorsAllowedFor(IsTerminalWriter(inv.out)));
}

std::size_t TerminalWidth(const Writer& writer) {
  winsize size{};
  if (IsTerminalWriter(writer) && ioctl(writer.fd(), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

std::size_t DisplayWidth(std::string_view text) {
  // wcwidth knows the Unicode widths only under a UTF-8 locale; C.UTF-8 is always present.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  const locale_t previous = utf8 != nullptr ? uselocale(utf8) : nullptr;
  std::size_t width = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const DecodedRune rune = DecodeRune(text.substr(i));
    i += rune.size;
    if (!rune.valid) {
      ++width;
      continue;
    }
    const int w = utf8 != nullptr ? wcwidth(static_cast<wchar_t>(rune.code)) : 1;
    if (w > 0) width += static_cast<std::size_t>(w);
  }
  if (previous != nullptr) uselocale(previous);
  return width;
}

}  // namespace cv::corva
