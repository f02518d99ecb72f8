#include "pkg/ice/candidate.h"

#include <fmt/format.h>
#include <zlib.h>

#include <utility>

#include "base/mutex.h"

namespace cv::ice {

std::string_view CandidateTypeString(CandidateType type) {
  switch (type) {
    case kCandidateTypeHost:
      return "host";
    case kCandidateTypeServerReflexive:
      return "srflx";
    case kCandidateTypePeerReflexive:
      return "prflx";
    case kCandidateTypeRelay:
      return "relay";
    default:
      return "unknown";
  }
}

std::uint32_t CandidateTypePreference(CandidateType type) {
  switch (type) {
    case kCandidateTypeHost:
      return 126;
    case kCandidateTypeServerReflexive:
      return 100;
    case kCandidateTypePeerReflexive:
      return 110;
    default:
      return 0;
  }
}

CandidateImpl::CandidateImpl(Config config)
    : type_(config.type),
      interface_name_(std::move(config.interface_name)),
      endpoint_(std::move(config.endpoint)),
      foundation_override_(std::move(config.foundation_override)),
      priority_override_(config.priority_override) {}

base::AddrPort CandidateImpl::Endpoint() const {
  base::ReaderLock lock(mu_);
  return endpoint_;
}

void CandidateImpl::SetEndpoint(base::AddrPort endpoint) {
  base::MutexLock lock(mu_);
  endpoint_ = std::move(endpoint);
}

base::AddrPort CandidateImpl::RelatedEndpoint() const {
  if (auto base = Base()) return base->Endpoint();
  return Endpoint();
}

std::uint32_t CandidateImpl::PriorityAsType(CandidateType type) const {
  if (priority_override_ != 0) return priority_override_;
  // Local preference 65535, component 1.
  return (CandidateTypePreference(type) << 24) + ((1u << 24) - 1);
}

std::string CandidateImpl::Foundation() const {
  if (!foundation_override_.empty()) return foundation_override_;
  const std::string text =
      fmt::format("{}{}udp", CandidateTypeString(type_), RelatedEndpoint().String());
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()),
                          static_cast<uInt>(text.size()));
  return fmt::format("{}", static_cast<std::uint32_t>(crc));
}

std::string CandidateImpl::String() const {
  return fmt::format("{} {}", CandidateTypeString(type_), Endpoint().String());
}

bool CandidateImpl::Equal(const Candidate& other) const {
  return type_ == other.Type() && Endpoint().String() == other.Endpoint().String() &&
         RelatedEndpoint().String() == other.RelatedEndpoint().String();
}

bool CandidateImpl::IsRedundant(const Candidate& other) const {
  if (Endpoint().String() != other.Endpoint().String()) return false;
  const auto mine = Base();
  const auto theirs = other.Base();
  if ((mine == nullptr) != (theirs == nullptr)) return false;
  if (mine && !mine->Equal(*theirs)) return false;
  return other.Priority() >= Priority();
}

int CompareCandidates(const Candidate& a, const Candidate& b) {
  const std::uint32_t pa = a.Priority();
  const std::uint32_t pb = b.Priority();
  if (pa > pb) return -1;
  if (pa < pb) return 1;
  return 0;
}

int CompareLocalCandidates(const CandidateLocal& a, const CandidateLocal& b) {
  return CompareCandidates(a, b);
}

}  // namespace cv::ice
