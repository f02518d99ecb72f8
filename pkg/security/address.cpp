#include "pkg/security/address.h"

#include <fmt/format.h>

#include <utility>

namespace cv::security {

std::string Address::Dump() const { return fmt::format("Address {}:\n", address); }

std::string Address::String() const {
  return fmt::format("{}:{}", kEntityTypeAddress.String(), address);
}

std::shared_ptr<const Address> NewAddress(std::string address) {
  auto entity = std::make_shared<struct Address>();
  entity->address = std::move(address);
  return entity;
}

}  // namespace cv::security
