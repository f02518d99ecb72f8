#include "pkg/security/address.h"

#include <fmt/format.h>

#include <utility>

namespace cv::security {

std::string Address::Dump() const { return fmt::format("Address {}:\n", Address); }

std::string Address::String() const {
  return fmt::format("{}:{}", kEntityTypeAddress.String(), Address);
}

std::shared_ptr<const Address> NewAddress(std::string address) {
  auto entity = std::make_shared<struct Address>();
  entity->Address = std::move(address);
  return entity;
}

}  // namespace cv::security
