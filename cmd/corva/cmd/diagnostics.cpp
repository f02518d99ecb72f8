#include "cmd/corva/cmd/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/io_errors.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "cmd/corva/cmd/client_setup.h"
#include "cmd/corva/cmd/output.h"
#include "cmd/corva/cmd/read_line.h"
#include "cmd/corva/cmd/sanitize.h"
#include "cmd/corva/cmd/terminal.h"
#include "cmd/corva/cmd/usage_error.h"

namespace cv::corva {
namespace {

constexpr std::size_t kMaxSupportBytes = 80001;
constexpr std::size_t kMaxSupportCharacters = 20000;

base::Error RunDiagnosticsShow(Invocation& inv) {
  auto report = API(inv).GetDiagnostics(inv.ctx);
  if (!report.ok()) return report.error();
  return inv.out.Write(
      EscapeHTMLCharacters(report->dump(2, ' ', false, base::Json::error_handler_t::replace)) +
      "\n");
}

// One answer without its line end; the end of input gives a line break and base::Canceled.
base::Result<std::string> PromptValue(const Invocation& inv, std::string_view prompt) {
  CV_RETURN_IF_ERROR(inv.err.Write(prompt));
  base::Result<std::string> line = ReadLineWithContext(inv.ctx, inv.in_fd);
  if (!line.ok()) {
    if (!line.error().Is(base::ErrEOF)) return line.error();
    CV_RETURN_IF_ERROR(inv.err.Write("\n"));
    return base::Canceled;
  }
  std::string answer = std::move(*line);
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  return answer;
}

struct SupportAnswers {
  std::string title;
  std::string email;
  std::string text;
  bool confirmed = false;
};

base::Result<SupportAnswers> PromptForDiagnosticsSupport(const Invocation& inv) {
  CV_RETURN_IF_ERROR(
      inv.err.Write("A fresh diagnostics report and the information below will be sent to Corvanet "
                    "Support.\n"));
  SupportAnswers answers;
  auto title = PromptValue(inv, "Title (optional): ");
  if (!title.ok()) return title.error();
  answers.title = std::string(base::TrimSpace(*title));
  auto email = PromptValue(inv, "Customer email (optional): ");
  if (!email.ok()) return email.error();
  answers.email = std::string(base::TrimSpace(*email));
  auto text = PromptValue(inv, "Message (optional): ");
  if (!text.ok()) return text.error();
  answers.text = std::move(*text);
  auto confirm = PromptValue(inv, "Send this diagnostics report to Corvanet Support? [y/N]: ");
  if (!confirm.ok()) return confirm.error();
  const std::string_view yes = base::TrimSpace(*confirm);
  answers.confirmed = base::EqualFold(yes, "y") || base::EqualFold(yes, "yes");
  return answers;
}

base::Error RunDiagnosticsPublish(Invocation& inv) {
  const bool text_set = inv.FlagSet("text");
  const bool file_set = inv.FlagSet("text-file");
  if (text_set && file_set) return NewUsageError("--text and --text-file cannot be used together");
  const bool any_flag = inv.FlagSet("title") || inv.FlagSet("email") || text_set || file_set;
  SupportAnswers answers{inv.FlagText("title"), inv.FlagText("email"), inv.FlagText("text"), true};
  if (file_set) {
    auto text = ReadDiagnosticsSupportText(inv.FlagText("text-file"), inv.in_fd);
    if (!text.ok()) return text.error();
    answers.text = std::move(*text);
  }
  if (!any_flag) {
    if (!IsInteractiveCommand(inv)) {
      return base::Error::New(
          "publishing diagnostics without flags requires a terminal; use support flags or "
          "--text-file -");
    }
    auto prompted = PromptForDiagnosticsSupport(inv);
    if (!prompted.ok()) return prompted.error();
    answers = std::move(*prompted);
    if (!answers.confirmed) return inv.err.Write("Diagnostics were not published.\n");
  }
  auto sent = API(inv).SendSupportDiagnostics(inv.ctx, answers.title, answers.email, answers.text);
  if (!sent.ok()) return sent.error();
  return inv.out.Write(SanitizeText(fmt::format(
      "Your diagnostics report has been sent to Corvanet Support.\nID: {}\nSent at: {}\nThank "
      "you for helping us investigate the issue.\n",
      sent->id, base::FormatRFC3339(sent->sent_at.UTC()))));
}

}  // namespace

base::Result<std::string> ReadDiagnosticsSupportText(const std::string& path, int in_fd) {
  if (path.empty()) return NewUsageError("--text-file requires a file path or - for stdin");
  base::UniqueFd file;
  int fd = in_fd;
  if (path != "-") {
    file = base::UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
      return base::Errorf("reading support message: {}", base::SystemError("open " + path, errno));
    }
    fd = file.get();
  }
  std::string text;
  char buffer[4096];
  while (text.size() < kMaxSupportBytes) {
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, kMaxSupportBytes - text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("reading support message: {}", base::SystemError("read", errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t characters = 0;
  for (std::string_view rest = text; !rest.empty(); ++characters) {
    const base::Decoded d = base::DecodeRune(rest);
    // A cut at the byte limit may split the last character: the length rule then refuses it.
    if (d.Invalid() && !(text.size() == kMaxSupportBytes && rest.size() < 4)) {
      return base::Error::New("support message must be valid UTF-8");
    }
    rest.remove_prefix(d.width);
  }
  if (characters > kMaxSupportCharacters) {
    return base::Error::New("support message must not exceed 20000 characters");
  }
  return text;
}

Command DiagnosticsCommand() {
  Command show;
  show.use = "show";
  show.short_help = "Show diagnostics";
  show.long_help = "Show all diagnostics available to the current user as JSON.";
  show.args = NoArgs();
  show.run = RunDiagnosticsShow;

  Command publish;
  publish.use = "publish";
  publish.short_help = "Publish diagnostics to support";
  publish.long_help =
      "Collect a fresh diagnostics report and publish it to Corvanet Support.\n\nWith no flags, "
      "the command prompts for the optional support information and asks for confirmation "
      "before sending. When any support flag is provided, the command sends without prompts and "
      "leaves unspecified fields empty.\n\nUse --text for a short message, --text-file PATH for "
      "a longer or multiline message, or --text-file - to read the message from standard input.";
  publish.example =
      "  # Enter the support information interactively\n"
      "  corva diagnostics publish\n\n"
      "  # Publish without prompts\n"
      "  corva diagnostics publish --title \"VPN drops\" --email user@example.com --text \"Since "
      "this morning\"\n\n"
      "  # Read a multi-line message from a file or from standard input\n"
      "  corva diagnostics publish --text-file message.txt\n"
      "  journalctl -n 50 | corva diagnostics publish --text-file -";
  publish.args = NoArgs();
  publish.flags = {
      FlagSpec{"title", FlagKind::kText, "", "Optional support request title"},
      FlagSpec{"email", FlagKind::kText, "", "Optional customer email address"},
      FlagSpec{"text", FlagKind::kText, "", "Optional support message"},
      FlagSpec{"text-file", FlagKind::kText, "",
               "Read the support message from a file, or - for stdin"},
  };
  publish.run = RunDiagnosticsPublish;

  Command diagnostics;
  diagnostics.use = "diagnostics";
  diagnostics.group = "diagnostics";
  diagnostics.short_help = "Show and publish diagnostics";
  diagnostics.long_help = "Show local diagnostics or publish a fresh report to Corvanet Support.";
  diagnostics.args = NoArgs();
  diagnostics.run = [](Invocation& inv) { return inv.out.Write(inv.help()); };
  diagnostics.children = {std::move(show), std::move(publish)};
  return diagnostics;
}

}  // namespace cv::corva
