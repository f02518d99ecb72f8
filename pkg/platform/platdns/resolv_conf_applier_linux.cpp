#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errno_text.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "pkg/platform/platdns/change_watch.h"
#include "pkg/platform/platdns/resolv_conf.h"
#include "pkg/platform/platdns/resolv_conf_applier.h"

namespace cv::platdns {
namespace {

base::Error FileError(std::string_view what, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", what, path, base::ErrnoText(err));
}

// The file's content; nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return FileError("reading", path, errno);
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("reading", path, errno);
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(content));
}

base::Error WriteAll(int fd, std::string_view content, const std::string& path) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("writing", path, errno);
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return FileError("writing", path, errno);
  return {};
}

// Replaces path by a file with content, mode and owner through a temporary file beside it, so
// readers see the old file or the new one and a crash leaves no half-written file.
base::Error ReplaceFile(const std::string& path, std::string_view content, mode_t mode,
                        std::optional<std::pair<uid_t, gid_t>> owner) {
  std::string temp = path + ".tmp-XXXXXX";
  base::UniqueFd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) return FileError("creating temporary file for", path, errno);
  base::Error err;
  if (::fchmod(fd.get(), mode) != 0) {
    err = FileError("setting mode of", temp, errno);
  } else if (owner && ::fchown(fd.get(), owner->first, owner->second) != 0) {
    err = FileError("setting owner of", temp, errno);
  } else if (!(err = WriteAll(fd.get(), content, temp)) &&
             ::rename(temp.c_str(), path.c_str()) != 0) {
    err = FileError("replacing", path, errno);
  }
  if (err) ::unlink(temp.c_str());
  return err;
}

// For a file that is a mount point of its own (a bind-mounted resolv.conf, as containers have):
// it cannot be replaced, only rewritten.
base::Error RewriteFile(const std::string& path, std::string_view content) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (fd.get() < 0) return FileError("writing", path, errno);
  return WriteAll(fd.get(), content, path);
}

bool IsMountRoot(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, 0, &info) != 0) return false;
  return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

class ResolvConfApplier : public DNSApplier, public DNSSearchDomainsApplier {
 public:
  explicit ResolvConfApplier(ResolvConfOptions options) : options_(std::move(options)) {
    if (options_.backup_path.empty()) options_.backup_path = options_.path + ".corvanet-backup";
  }

  base::Error AddDNSEntry(const Entry& entry) override {
    if (entry.entry.Port() != 53) {
      return base::Error::New("resolv.conf DNS management only supports port 53");
    }
    const base::Addr& server = entry.entry.Addr();
    if (!server.IsValid() || !server.Zone().empty()) {
      return base::Errorf("invalid DNS server address {}: a plain address without zone is required",
                          server);
    }
    base::MutexLock lock(mu_);
    CV_ASSIGN_OR_RETURN(std::optional<std::string> current, ReadFile(options_.path));
    if (!current) return FileError("reading", options_.path, ENOENT);
    CV_ASSIGN_OR_RETURN(std::optional<std::string> backup, ReadFile(options_.backup_path));
    std::string original;
    if (backup && IsGeneratedResolvConf(*current)) {
      original = std::move(*backup);  // applied before: build on the host's own file again
    } else {
      // Ours without a backup (lost): the host's file is what we did not put in front.
      original = IsGeneratedResolvConf(*current) ? StripGeneratedResolvConf(*current)
                                                 : std::move(*current);
      CV_RETURN_IF_ERROR(ReplaceFile(options_.backup_path, original, 0644, std::nullopt));
    }
    return WriteResolvConf(GenerateResolvConf(original, server, options_.backup_path));
  }

  bool Detect() override {
    struct stat info {};
    return ::stat(options_.path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  }

  base::Result<std::vector<Entry>> GetDNSEntries() override {
    CV_ASSIGN_OR_RETURN(std::string text, HostText());
    std::vector<Entry> entries;
    std::set<base::AddrPort> seen;
    for (const base::Addr& server : ResolvConfNameservers(text)) {
      const base::AddrPort address(server, 53);
      if (seen.insert(address).second) entries.push_back(Entry{address, kSourceStatic});
    }
    return entries;
  }

  base::Result<std::vector<std::string>> GetDNSSearchDomains() override {
    CV_ASSIGN_OR_RETURN(std::string text, HostText());
    return ResolvConfSearchDomains(text);
  }

  bool HasCapability(Capability capability) const override {
    return capability == Capability::kApplyEntries || capability == Capability::kReadEntries ||
           capability == Capability::kWatchChanges;
  }

  std::string Name() const override { return "resolv.conf"; }

  base::Error Recover(const Entry& entry) override { return RemoveDNSEntry(entry); }

  base::Error RemoveDNSEntry(const Entry&) override {
    base::MutexLock lock(mu_);
    CV_ASSIGN_OR_RETURN(std::optional<std::string> current, ReadFile(options_.path));
    CV_ASSIGN_OR_RETURN(std::optional<std::string> backup, ReadFile(options_.backup_path));
    const bool ours = current && IsGeneratedResolvConf(*current);
    if (ours) {
      // Without a backup (lost), at least take our lines out again.
      CV_RETURN_IF_ERROR(WriteResolvConf(backup ? *backup : StripGeneratedResolvConf(*current)));
    }
    // A host that replaced our file since keeps its own; the backup is stale then.
    if (backup && ::unlink(options_.backup_path.c_str()) != 0 && errno != ENOENT) {
      return FileError("removing", options_.backup_path, errno);
    }
    return {};
  }

  base::Error WatchDNSChanges(const base::Context& ctx, EntriesCallback on_change,
                              WatchFailureCallback on_failure) override {
    return WatchForDNSChanges(
        ctx, watches_, InotifyChangeNotifier({options_.path}), [this] { return GetDNSEntries(); },
        std::move(on_change), std::move(on_failure));
  }

 private:
  // The host's own file: the backup while ours is in place, else the file itself.
  base::Result<std::string> HostText() {
    base::MutexLock lock(mu_);
    CV_ASSIGN_OR_RETURN(std::optional<std::string> current, ReadFile(options_.path));
    if (current && IsGeneratedResolvConf(*current)) {
      CV_ASSIGN_OR_RETURN(std::optional<std::string> backup, ReadFile(options_.backup_path));
      if (backup) return std::move(*backup);
      return StripGeneratedResolvConf(*current);
    }
    return current ? std::move(*current) : std::string();
  }

  // Writes the file a symbolic link at path leads to, keeping its mode and owner.
  base::Error WriteResolvConf(const std::string& content) {
    std::error_code ec;
    const std::string target = std::filesystem::canonical(options_.path, ec).string();
    if (ec) return base::Errorf("resolving {}: {}", options_.path, base::ErrnoText(ec.value()));
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0) return FileError("reading", target, errno);
    if (IsMountRoot(target)) return RewriteFile(target, content);
    return ReplaceFile(target, content, info.st_mode & 07777,
                       std::make_pair(info.st_uid, info.st_gid));
  }

  ResolvConfOptions options_;
  base::Mutex mu_;         // one change of the files at a time
  ChangeWatches watches_;  // last: watches read through this applier
};

}  // namespace

std::unique_ptr<DNSApplier> NewResolvConfApplier(ResolvConfOptions options) {
  return std::make_unique<ResolvConfApplier>(std::move(options));
}

std::shared_ptr<Manager> NewManagerLinux(ResolvConfOptions options) {
  std::vector<std::unique_ptr<DNSApplier>> appliers;
  appliers.push_back(NewResolvConfApplier(std::move(options)));
  return NewManager(std::move(appliers));
}

}  // namespace cv::platdns
