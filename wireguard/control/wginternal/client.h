// The interface every back end of the control client implements, and the not-exist error by
// which a back end says that it does not know a device (the client then asks the next one).
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "wireguard/control/wgtypes/wgtypes.h"

namespace cv::wireguard::wginternal {

// "file does not exist".
extern const base::Error ErrNotExist;

// Used by one thread for one operation at a time.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Error Close() = 0;
  virtual base::Result<std::vector<wgtypes::Device>> Devices() = 0;
  virtual base::Result<wgtypes::Device> Device(std::string_view name) = 0;
  virtual base::Error ConfigureDevice(std::string_view name, const wgtypes::Config& config) = 0;
};

}  // namespace cv::wireguard::wginternal
