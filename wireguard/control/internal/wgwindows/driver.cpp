#include "wireguard/control/internal/wgwindows/driver.h"

namespace cv::wireguard::wgwindows {
namespace {

// No kernel driver exists on this platform: no adapters, nothing to open.
class AbsentDriver final : public Driver {
 public:
  base::Result<std::map<std::string, std::string>> ListAdapters() override {
    return std::map<std::string, std::string>();
  }
  base::Result<std::unique_ptr<DriverHandle>> Open(const std::string&) override {
    return ErrFileNotFound;
  }
};

}  // namespace

const base::Error ErrFileNotFound = base::Error::New("The system cannot find the file specified.");

base::Error MoreData(std::size_t needed) {
  return base::Error::From(std::make_shared<const MoreDataError>(needed));
}

std::unique_ptr<Driver> NewSystemDriver() { return std::make_unique<AbsentDriver>(); }

}  // namespace cv::wireguard::wgwindows
