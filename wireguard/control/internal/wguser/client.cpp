#include "wireguard/control/internal/wguser/client.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/strings.h"
#include "wireguard/control/internal/wguser/uapi_text.h"
#include "wireguard/ipc/namedpipe/dial.h"
#include "wireguard/ipc/namedpipe/errors.h"

namespace cv::wireguard::wguser {
namespace {

// Requests and replies may carry private keys.
struct Wiped {
  std::string text;
  ~Wiped() { sodium_memzero(text.data(), text.size()); }
};

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

base::Result<std::vector<std::string>> FindSockets(const std::string& directory) {
  std::vector<std::string> paths;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec);
  if (ec == std::errc::no_such_file_or_directory) return paths;  // no engine has started yet
  if (ec) return namedpipe::PathError("open", directory, ec.value());
  for (const auto& entry : it) {
    std::error_code status_ec;
    if (entry.symlink_status(status_ec).type() == std::filesystem::file_type::socket) {
      paths.push_back(entry.path().string());
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

base::Result<std::string> Client::PathOf(std::string_view name) {
  CV_ASSIGN_OR_RETURN(const std::vector<std::string> paths, find_());
  for (const std::string& path : paths) {
    if (DeviceName(path) == name) return path;
  }
  return wginternal::ErrNotExist;
}

base::Result<wgtypes::Device> Client::GetDevice(const std::string& path) {
  CV_ASSIGN_OR_RETURN(auto conn, dial_(path));
  Wiped reply;
  base::Error err = conn->Write(Bytes("get=1\n\n"));
  if (!err) {
    auto read = ReadReply(*conn);
    if (read.ok()) reply.text = std::move(*read);
    err = read.error();
  }
  conn->Close().IgnoreError();  // the exchange is over; its result stands
  if (err) return err;
  CV_ASSIGN_OR_RETURN(wgtypes::Device device, ParseDevice(reply.text));
  device.name = DeviceName(path);
  device.type = wgtypes::DeviceType::kUserspace;
  return device;
}

base::Result<std::vector<wgtypes::Device>> Client::Devices() {
  CV_ASSIGN_OR_RETURN(const std::vector<std::string> paths, find_());
  std::vector<wgtypes::Device> devices;
  for (const std::string& path : paths) {
    CV_ASSIGN_OR_RETURN(wgtypes::Device device, GetDevice(path));
    devices.push_back(std::move(device));
  }
  return devices;
}

base::Result<wgtypes::Device> Client::Device(std::string_view name) {
  CV_ASSIGN_OR_RETURN(const std::string path, PathOf(name));
  return GetDevice(path);
}

base::Error Client::ConfigureDevice(std::string_view name, const wgtypes::Config& config) {
  CV_ASSIGN_OR_RETURN(const std::string path, PathOf(name));
  Wiped request;
  CV_ASSIGN_OR_RETURN(request.text, WriteConfig(config));
  CV_ASSIGN_OR_RETURN(auto conn, dial_(path));
  base::Error err = conn->Write(Bytes(request.text));
  std::string reply;
  if (!err) {
    auto read = ReadReply(*conn);
    if (read.ok()) reply = std::move(*read);
    err = read.error();
  }
  conn->Close().IgnoreError();  // the exchange is over; its result stands
  if (err) return err;
  const std::string_view answer = base::TrimSpace(reply);
  if (answer == "errno=0") return {};
  if (answer.empty()) return base::Errorf("read: {}", base::Error::New("wguser: no answer"));
  return base::Errorf("read: {}", base::Errorf("wguser: {}", answer));
}

std::unique_ptr<Client> New(std::string_view socket_directory) {
  DialFunc dial = [](const std::string& path) {
    return namedpipe::DialConfig{.expected_owner = ::geteuid()}.DialTimeout(path,
                                                                            base::Duration::zero());
  };
  FindFunc find = [directory = std::string(socket_directory)] { return FindSockets(directory); };
  return std::make_unique<Client>(std::move(dial), std::move(find));
}

}  // namespace cv::wireguard::wguser
