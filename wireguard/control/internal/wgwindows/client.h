// The kernel-driver back end of the control client: adapters of the WireGuard kernel driver for
// Windows, found by name among the driver's started adapters and configured through its control
// codes with the ioctl records. The control client asks it first; on this platform it knows no
// device and answers with the not-exist error. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wireguard/control/internal/wgwindows/driver.h"
#include "wireguard/control/wginternal/client.h"

namespace cv::wireguard::wgwindows {

class Client final : public wginternal::Client {
 public:
  explicit Client(std::unique_ptr<Driver> driver) : driver_(std::move(driver)) {}

  base::Error Close() override { return {}; }
  base::Result<std::vector<wgtypes::Device>> Devices() override;
  // The adapter's configuration (type Windows kernel); wginternal::ErrNotExist when no started
  // adapter bears the name.
  base::Result<wgtypes::Device> Device(std::string_view name) override;
  // The firewall mark has no field and is not sent. An endpoint that is no IP address or an
  // allowed address without a prefix length fails before anything is sent.
  base::Error ConfigureDevice(std::string_view name, const wgtypes::Config& config) override;

 private:
  base::Error RefreshCache();
  base::Result<std::unique_ptr<DriverHandle>> InterfaceHandle(std::string_view name);

  const std::unique_ptr<Driver> driver_;
  std::map<std::string, std::string, std::less<>> cached_interfaces_;
  std::uint32_t last_len_guess_ = 0;
};

// A client over the system's driver.
std::unique_ptr<Client> New();

}  // namespace cv::wireguard::wgwindows
