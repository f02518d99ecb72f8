#include "tests/lab/netns.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <utility>

#include "base/executor.h"
#include "base/strings.h"
#include "tests/lab/command.h"

namespace cv::lab {
namespace {

base::Error SystemError(std::string_view what) {
  return base::Errorf("{}: {}", what, strerror(errno));
}

std::string RandomSuffix() {
  std::random_device random;
  return fmt::format("{:06x}", random() & 0xffffff);
}

// Interface names are limited to 15 bytes; these stay short and unique within the process.
std::string TemporaryLinkName() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("cvtmp{}x{}", ::getpid() % 100000, counter++);
}

// Enters the namespace on the calling thread and gives the thread its own view of /sys.
base::Error Enter(const std::string& name) {
  const std::string path = "/run/netns/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open " + path);
  const int rc = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (rc != 0) return SystemError("setns " + name);
  if (::unshare(CLONE_NEWNS) != 0) return SystemError("unshare mount namespace");
  // Keep our mounts from propagating back to the host.
  if (::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0) {
    return SystemError("making mounts private");
  }
  ::umount2("/sys", MNT_DETACH);
  if (::mount(name.c_str(), "/sys", "sysfs", 0, nullptr) != 0) return SystemError("mount /sys");
  return {};
}

}  // namespace

std::string LabUnavailableReason() {
  if (::geteuid() != 0) return "lab tests need root";
  base::Result<CommandResult> list = RunCommand({"ip", "netns", "list"});
  if (!list.ok()) return fmt::format("ip netns is unavailable: {}", list.error());
  if (list->exit_code != 0) return fmt::format("ip netns is unavailable: {}", list->err);
  return "";
}

base::Result<std::unique_ptr<Netns>> Netns::Create(std::string_view label) {
  std::string name = fmt::format("cv-{}-{}-{}", label, ::getpid(), RandomSuffix());
  base::Result<std::string> added = RunChecked({"ip", "netns", "add", name});
  if (!added.ok()) return added.error();
  return std::unique_ptr<Netns>(new Netns(std::move(name)));
}

Netns::~Netns() { (void)RunCommand({"ip", "netns", "delete", name_}); }

base::Result<std::string> Netns::Ip(std::vector<std::string> args) const {
  args.insert(args.begin(), {"ip", "-n", name_});
  return RunChecked(args);
}

base::Result<std::string> Netns::Ip(std::string_view args) const { return Ip(SplitWords(args)); }

base::Error Netns::IpBatch(const std::vector<std::string>& commands) const {
  std::string path = (std::filesystem::temp_directory_path() / "cv-ip-batch-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return SystemError("mkstemp");
  std::string text;
  for (const std::string& command : commands) text += command + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  base::Result<std::string> ran = written ? Ip({"-batch", path}) : SystemError("write " + path);
  ::unlink(path.c_str());
  return ran.ok() ? base::Error() : ran.error();
}

base::Result<std::string> Netns::Exec(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return RunChecked(argv);
}

base::Result<base::Json> Netns::IpJson(std::string_view args) const {
  std::vector<std::string> words = SplitWords(args);
  words.insert(words.begin(), "-j");
  CV_ASSIGN_OR_RETURN(std::string out, Ip(std::move(words)));
  // ip prints nothing at all for an empty list.
  if (base::TrimSpace(out).empty()) return base::Json::array();
  return base::Parse(out);
}

base::Error Netns::AddVeth(std::string_view name, const Netns& peer,
                           std::string_view peer_name) const {
  const std::string here = TemporaryLinkName();
  const std::string there = TemporaryLinkName();
  const std::string name_text(name);
  const std::string peer_text(peer_name);
  const std::vector<std::pair<const Netns*, std::vector<std::string>>> steps = {
      {this, {"link", "add", here, "type", "veth", "peer", "name", there, "netns", peer.name()}},
      {this, {"link", "set", here, "name", name_text}},
      {&peer, {"link", "set", there, "name", peer_text}},
      {this, {"link", "set", name_text, "up"}},
      {&peer, {"link", "set", peer_text, "up"}},
  };
  for (const auto& [ns, args] : steps) {
    base::Result<std::string> done = ns->Ip(args);
    if (!done.ok()) return done.error();
  }
  return {};
}

base::Error Netns::Run(const std::function<void()>& fn) const {
  // The executor's pool must start in the host's namespaces, not inherit this one.
  base::Executor::Get();
  base::Error error;
  std::thread thread([&] {
    error = Enter(name_);
    if (!error) fn();
  });
  thread.join();
  return error;
}

}  // namespace cv::lab
