// What the kernel-driver back end needs of the WireGuard kernel driver for Windows: the started
// adapters by name with their device interface paths, opening one, and its two configuration
// control codes. This platform has no such driver: NewSystemDriver lists no adapters, so the
// back end answers every name with the not-exist error. Tests drive the back end with a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace cv::wireguard::wgwindows {

// ERROR_FILE_NOT_FOUND: "The system cannot find the file specified."
extern const base::Error ErrFileNotFound;

// ERROR_MORE_DATA from the get control code, with the buffer size the driver needs.
class MoreDataError : public base::ErrorPayload {
 public:
  explicit MoreDataError(std::size_t needed) : needed_(needed) {}
  std::size_t needed() const { return needed_; }
  std::string Message() const override { return "More data is available."; }

 private:
  std::size_t needed_;
};

base::Error MoreData(std::size_t needed);

// An open adapter; closed when destroyed.
class DriverHandle {
 public:
  virtual ~DriverHandle() = default;
  // The get control code: fills out and returns the bytes written; MoreData when out is too
  // small.
  virtual base::Result<std::size_t> Get(std::span<std::uint8_t> out) = 0;
  // The set control code.
  virtual base::Error Set(std::span<const std::uint8_t> in) = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Adapter name -> device interface path, for every adapter whose driver is loaded and started
  // (adapters that cannot be read completely are left out). A failure of the listing itself is
  // returned.
  virtual base::Result<std::map<std::string, std::string>> ListAdapters() = 0;
  // ErrFileNotFound when the path no longer exists.
  virtual base::Result<std::unique_ptr<DriverHandle>> Open(const std::string& path) = 0;
};

std::unique_ptr<Driver> NewSystemDriver();

}  // namespace cv::wireguard::wgwindows
