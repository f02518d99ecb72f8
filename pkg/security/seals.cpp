#include "pkg/security/seals.h"

namespace cv::security {

bool Seals::Equal(const Seals* other) const {
  if (other == nullptr || other->size() != size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    if (!items_[i] || !items_[i]->Equal((*other)[i].get())) return false;
  }
  return true;
}

std::optional<std::vector<msg::Seal>> Seals::Export() const {
  if (empty()) return std::nullopt;
  std::vector<msg::Seal> out;
  out.reserve(size());
  for (const SealRef& seal : items_) out.push_back(seal->Export());
  return out;
}

SealRef Seals::GetVersion(std::int64_t version) const {
  for (const SealRef& seal : items_) {
    if (seal && seal->version == version) return seal;
  }
  return nullptr;
}

Seals Seals::WithoutSignature() const {
  Seals out;
  out.reserve(size());
  for (const SealRef& seal : items_) {
    out.push_back(std::make_shared<const Seal>(seal->WithoutSignature()));
  }
  return out;
}

Seals SealsFromRequest(const std::optional<std::vector<msg::Seal>>& request) {
  Seals out;
  if (!request) return out;
  out.reserve(request->size());
  for (const msg::Seal& seal : *request) {
    out.push_back(std::make_shared<const Seal>(NewSealFromRequest(seal)));
  }
  return out;
}

}  // namespace cv::security
