// Address: the entity of one address or prefix text. The resolvers create addresses on demand;
// a manifest holds none.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/security/entity.h"

namespace cv::security {

struct Address final : Entity {
  std::string address;

  std::string Dump() const override;
  std::string_view EntityID() const override { return address; }
  std::string_view EntityName() const override { return address; }
  static constexpr security::EntityType kType = kEntityTypeAddress;
  security::EntityType EntityType() const override { return kType; }
  // "addr:" and the address.
  std::string String() const override;
};

std::shared_ptr<const Address> NewAddress(std::string address);

}  // namespace cv::security
