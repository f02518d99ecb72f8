#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "base/errno_text.h"
#include "base/executor.h"
#include "pkg/platform/platdns/change_watch.h"

namespace cv::platdns {
namespace {

constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY;
constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

base::Error SystemError(std::string_view what, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", what, path, base::ErrnoText(err));
}

class InotifyNotifier : public ChangeNotifier {
 public:
  InotifyNotifier(int fd, std::vector<std::filesystem::path> files)
      : readable_(base::Executor::Get().io(), fd), fd_(fd), files_(std::move(files)) {}

  base::Error Arm() override {
    for (const std::filesystem::path& file : WatchedFiles()) {
      const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
      const int folder_wd = ::inotify_add_watch(fd_, folder.c_str(), kFolderEvents | IN_ONLYDIR);
      if (folder_wd < 0) return SystemError("watching", folder.string(), errno);
      folder_names_[folder_wd].insert(file.filename().string());
      // The file itself, for writes in place (a bind-mounted file reports only to itself). A
      // missing file shows up through its folder.
      const int file_wd = ::inotify_add_watch(fd_, file.c_str(), kFileEvents);
      if (file_wd >= 0) file_wds_.insert(file_wd);
    }
    return {};
  }

  void AsyncWait(std::function<void()> ready) override {
    readable_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                         [ready = std::move(ready)](const boost::system::error_code& ec) {
                           if (!ec) ready();
                         });
  }

  void CancelWait() override { readable_.cancel(); }

  base::Result<bool> Take() override { return Drain(); }

 private:
  // The files and, for a symbolic link, the file it leads to.
  std::vector<std::filesystem::path> WatchedFiles() const {
    std::vector<std::filesystem::path> watched;
    for (const std::filesystem::path& file : files_) {
      watched.push_back(file);
      std::error_code ec;
      const std::filesystem::path target = std::filesystem::canonical(file, ec);
      if (!ec && target != file) watched.push_back(target);
    }
    return watched;
  }

  // Reads every queued event; true when one concerns a watched file.
  base::Result<bool> Drain() {
    bool relevant = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return relevant;
        return SystemError("reading", "inotify events", errno);
      }
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          relevant = true;
        } else if (event->mask & IN_IGNORED) {
          file_wds_.erase(event->wd);  // the file is gone; Arm watches its successor
        } else if (file_wds_.count(event->wd) != 0) {
          relevant = true;
        } else if (auto it = folder_names_.find(event->wd);
                   it != folder_names_.end() && event->len > 0 && it->second.count(event->name)) {
          relevant = true;
        }
      }
    }
  }

  // Owns the inotify descriptor and closes it.
  boost::asio::posix::stream_descriptor readable_;
  const int fd_;
  std::vector<std::filesystem::path> files_;
  std::map<int, std::set<std::string>> folder_names_;
  std::set<int> file_wds_;
};

}  // namespace

ChangeNotifierFactory InotifyChangeNotifier(std::vector<std::string> paths) {
  return [paths = std::move(paths)]() -> base::Result<std::unique_ptr<ChangeNotifier>> {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return SystemError("creating", "inotify instance", errno);
    std::vector<std::filesystem::path> files(paths.begin(), paths.end());
    std::unique_ptr<ChangeNotifier> notifier =
        std::make_unique<InotifyNotifier>(fd, std::move(files));
    // A first Arm checks that the folders can be watched, so set-up errors reach the caller.
    if (base::Error err = notifier->Arm()) return err;
    return notifier;
  };
}

}  // namespace cv::platdns
