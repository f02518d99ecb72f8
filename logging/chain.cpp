#include "logging/chain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/mutex.h"
#include "logging/line_format.h"

namespace cv::logging::detail {
namespace {

// The errno text as Go prints it: "permission denied".
std::string ErrnoText(int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// "op path: reason", the form of a failed file-system call.
base::Error PathError(std::string_view op, std::string_view path, int err) {
  return base::Error::New(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// Writes all of text, retrying short writes; errno of the failure otherwise.
int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p, every created folder with mode 0700.
base::Error MakeFolders(const std::string& folder) {
  if (IsFolder(folder)) return {};
  std::string parent = folder;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const std::size_t slash = parent.rfind('/');
  parent = slash == std::string::npos ? "" : parent.substr(0, slash == 0 ? 1 : slash);
  if (!parent.empty() && parent != folder) CV_RETURN_IF_ERROR(MakeFolders(parent));
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int err = errno;
    if (err == EEXIST && IsFolder(folder)) return {};
    return PathError("mkdir", folder, err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

// Go's default form of a time: "2006-01-02 15:04:05.999999999 -0700 MST", in local time.
std::string TimeText(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const time_t whole = static_cast<time_t>(seconds.count());
  struct tm local {};
  localtime_r(&whole, &local);
  char date[32];
  char zone[32];
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);
  std::strftime(zone, sizeof(zone), "%z %Z", &local);
  std::string fraction;
  if (nanos.count() > 0) {
    fraction = fmt::format(".{:09d}", nanos.count());
    while (fraction.back() == '0') fraction.pop_back();
  }
  return fmt::format("{}{} {}", date, fraction, zone);
}

}  // namespace

LineOutput::LineOutput(int fd, bool owned, std::string path, Level min_level)
    : fd_(fd), owned_(owned), path_(std::move(path)), min_level_(min_level) {}

LineOutput::~LineOutput() {
  if (owned_) ::close(fd_);
}

base::Error LineOutput::WriteLine(std::string_view line) const {
  base::MutexLock lock(mu_);
  if (const int err = WriteAll(fd_, line)) return PathError("write", path_, err);
  return {};
}

base::Error LineOutput::Sync() const {
  if (owned_ && ::fsync(fd_) != 0) return PathError("sync", path_, errno);
  return {};
}

Chain::Chain(std::vector<std::unique_ptr<LineOutput>> outputs, int report_fd)
    : outputs_(std::move(outputs)), report_fd_(report_fd) {}

bool Chain::AnyLineTakes(const Entry& entry) const {
  for (const auto& output : outputs_) {
    if (output->Takes(entry)) return true;
  }
  return false;
}

void Chain::Write(const Entry& entry, std::string_view name_column) const {
  std::string line;  // formatted once, for the first output that takes the entry
  for (const auto& output : outputs_) {
    if (!output->Takes(entry)) continue;
    if (line.empty()) {
      line = FormatLine({entry.time, entry.level, name_column, entry.message, entry.fields});
    }
    if (base::Error err = output->WriteLine(line)) {
      WriteAll(report_fd_, fmt::format("{} write error: {}\n", TimeText(entry.time), err));
    }
  }
  DeliverToStreams(entry);
}

base::Error Chain::Sync() const {
  base::Error first;
  for (const auto& output : outputs_) {
    base::Error err = output->Sync();
    if (err && !first) first = err;
  }
  return first;
}

std::unique_ptr<LineOutput> OpenFileOutput(const std::string& path, Level min_level,
                                           int report_fd) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = path.substr(0, slash);
    if (base::Error err = MakeFolders(folder)) {
      ReportSetupError(report_fd, base::Errorf("create log directory {}: {}", folder, err));
      return nullptr;
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    const base::Error cause = PathError("open", path, errno);
    ReportSetupError(report_fd, base::Errorf("open log file {}: {}", path, cause));
    return nullptr;
  }
  return std::make_unique<LineOutput>(fd, true, path, min_level);
}

void ReportSetupError(int fd, const base::Error& err) {
  WriteAll(fd, fmt::format("logging: {}\n", err));
}

namespace {

struct InstalledState {
  base::Mutex mu;
  std::shared_ptr<const Chain> chain GUARDED_BY(mu);  // null until InitLogger: nothing is written
};

InstalledState& Installed() {
  static auto* state = new InstalledState();  // never destroyed: loggers outlive statics
  return *state;
}

}  // namespace

std::shared_ptr<const Chain> InstalledChain() {
  base::MutexLock lock(Installed().mu);
  return Installed().chain;
}

void InstallChain(std::shared_ptr<const Chain> chain) {
  base::MutexLock lock(Installed().mu);
  Installed().chain = std::move(chain);
}

}  // namespace cv::logging::detail
