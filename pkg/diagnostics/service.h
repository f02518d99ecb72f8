// The diagnostics service: collects the report for the caller of a request and hands a compressed
// copy of it to the active profile's support delivery. It holds no mutable state; any number of
// requests may use it at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "pkg/diagnostics/report.h"
#include "pkg/profiles/profiles_optional_apis.h"
#include "pkg/profiles/profiles_records_api.h"
#include "pkg/profiles/profiles_status_api.h"
#include "pkg/runtime/runshared/services/support_service.h"
#include "pkg/system/system.h"

namespace cv::diagnostics {

// The largest compressed report accepted for delivery.
inline constexpr std::size_t kMaxCompressedReportSize = 10485760;

// What the local API calls.
class DiagnosticsService {
 public:
  virtual ~DiagnosticsService() = default;
  // Never fails: failures are section errors.
  virtual Report Collect(const base::Context& ctx) = 0;
  // Every failure of its own is a SupportError; the delivery's answer comes back unchanged.
  virtual base::Result<runshared::SupportSubmission> Send(const base::Context& ctx,
                                                          const std::string& title,
                                                          const std::string& customer_email,
                                                          const std::string& text) = 0;
};

// The faces of the profiles manager that the service reads. Without status or records the
// profile sections fail; without views the per-profile views do, and without support the
// delivery.
struct ProfileSources {
  profiles::ProfilesStatusAPI* status = nullptr;
  profiles::ProfilesRecordsAPI* records = nullptr;
  profiles::ProfilesDiagnosticsAPI* views = nullptr;
  profiles::ProfilesSupportAPI* support = nullptr;
};

class Service final : public DiagnosticsService {
 public:
  // system may be null.
  Service(system::SystemAPI* system, ProfileSources profiles,
          std::shared_ptr<base::TimeSource> clock,
          std::size_t max_compressed_size = kMaxCompressedReportSize);

  Report Collect(const base::Context& ctx) override;
  base::Result<runshared::SupportSubmission> Send(const base::Context& ctx,
                                                  const std::string& title,
                                                  const std::string& customer_email,
                                                  const std::string& text) override;

 private:
  ProfileReport CollectProfile(const base::Context& ctx, const profshared::ProfileBrief& brief);

  system::SystemAPI* const system_;
  const ProfileSources profiles_;
  const std::shared_ptr<base::TimeSource> clock_;
  const std::size_t max_compressed_size_;
};

}  // namespace cv::diagnostics
