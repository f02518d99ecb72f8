#include "wireguard/ipc/uapi.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/strings.h"
#include "wireguard/ipc/namedpipe/errors.h"
#include "wireguard/ipc/namedpipe/listener.h"

namespace cv::wireguard::ipc {
namespace {

// Whether the client of a connected unix socket is this process, by the credentials the kernel
// took when it connected.
bool ClientIsThisProcess(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
         credentials.pid == ::getpid();
}

// A pipe connection as the UAPI handler reads and writes it.
class PipeConn final : public UAPIConn {
 public:
  explicit PipeConn(std::unique_ptr<namedpipe::Conn> conn)
      : conn_(std::move(conn)), from_this_process_(ClientIsThisProcess(conn_->Fd())) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return conn_->Read(buf); }
  base::Error Write(std::span<const std::uint8_t> buf) override { return conn_->Write(buf); }
  void Close() override { conn_->Close().IgnoreError(); }
  bool FromThisProcess() const override { return from_this_process_; }

 private:
  const std::unique_ptr<namedpipe::Conn> conn_;
  const bool from_this_process_;
};

// Built once: root and the agent's own uid, as the pipe's access list admits LocalSystem and
// the Administrators.
const namedpipe::SecurityDescriptor& UAPISecurityDescriptor() {
  static const namedpipe::SecurityDescriptor descriptor{.mode = 0600,
                                                        .allowed_uids = {0, ::geteuid()}};
  return descriptor;
}

// Makes dir (and missing parents) and leaves it a real folder of ours with mode 0700, so that
// nobody else can reach the socket or swap it. A shared sticky folder (/tmp) is left as it is:
// nobody else can swap our socket there, and taking it would lock every other user out.
base::Error MakePrivateFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return namedpipe::PathError("mkdir", dir.string(), ec.value());
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return namedpipe::PathError("stat", dir.string(), errno);
  if (S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0) return {};
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return namedpipe::PathError("open", dir.string(), EACCES);
  }
  if (::chmod(dir.c_str(), 0700) != 0) return namedpipe::PathError("chmod", dir.string(), errno);
  return {};
}

}  // namespace

UAPIListener::UAPIListener(std::unique_ptr<namedpipe::Listener> listener)
    : listener_(std::move(listener)) {}

UAPIListener::~UAPIListener() { Close().IgnoreError(); }

base::Result<std::shared_ptr<UAPIConn>> UAPIListener::Accept() {
  CV_ASSIGN_OR_RETURN(std::unique_ptr<namedpipe::Conn> conn, listener_->Accept());
  return std::shared_ptr<UAPIConn>(std::make_shared<PipeConn>(std::move(conn)));
}

base::Error UAPIListener::Close() {
  // Ends a pending Accept with the closed-listener error, which every later one returns.
  return listener_->Close();
}

const std::string& UAPIListener::Addr() const { return listener_->Addr(); }

base::Result<std::shared_ptr<UAPIListener>> UAPIListen(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return base::Errorf("invalid interface name {}", base::Quote(name));
  }
  return UAPIListenAt(std::string(kSocketDirectory) + "/" + std::string(name) +
                      std::string(kSocketExtension));
}

base::Result<std::shared_ptr<UAPIListener>> UAPIListenAt(std::string_view path) {
  const std::filesystem::path socket_path(path);
  // The folder becomes private: it must be named, never taken to be the working folder.
  if (socket_path.parent_path().empty()) {
    return base::Errorf("UAPI socket path {} names no folder", base::Quote(path));
  }
  CV_RETURN_IF_ERROR(MakePrivateFolder(socket_path.parent_path()));
  const namedpipe::ListenConfig config{.security_descriptor = UAPISecurityDescriptor()};
  CV_ASSIGN_OR_RETURN(auto listener, config.Listen(path));
  return std::make_shared<UAPIListener>(std::move(listener));
}

}  // namespace cv::wireguard::ipc
