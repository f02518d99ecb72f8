#include "pkg/api/envelopes.h"

#include <array>
#include <utility>

#include "base/json_fields.h"
#include "base/json_text.h"
#include "pkg/api/errors.h"
#include "pkg/filestore/path_error.h"
#include "pkg/networkinventory/error.h"
#include "pkg/runtime/runshared/services/errors.h"

namespace cv::api {
namespace {

template <class V>
void Fields(V& v, base::RecordOf<SuccessEnvelope> auto& r) {
  v.Field("status", r.status);
  v.Field("data", r.data);
}

template <class V>
void Fields(V& v, base::RecordOf<SuccessWithPageEnvelope> auto& r) {
  v.Field("status", r.status);
  v.Field("page", r.page);
  v.Field("data", r.data);
}

template <class V>
void Fields(V& v, base::RecordOf<ErrorEnvelope> auto& r) {
  v.Field("status", r.status);
  v.Field("code", r.code);
  v.Field("message", r.message);
}

struct ErrorRow {
  const base::Error* value;
  int status;
  std::string_view code;
};

// Tried in order after the inventory error; the first value the error is or wraps decides.
const std::array<ErrorRow, 24>& ErrorRows() {
  static const std::array<ErrorRow, 24> rows = {{
      {&ErrUnauthorized, 401, "unauthorized"},
      {&ErrInvalidQueryParameter, 400, "invalid_argument"},
      {&runshared::ErrInvalidDNSTraceRequest, 400, "invalid_dns_trace"},
      {&runshared::ErrDNSResolverNotFound, 404, "dns_resolver_not_found"},
      {&ErrProfileNotFound, 404, "profile_not_found"},
      {&ErrProfileNameExists, 409, "profile_name_conflict"},
      {&ErrNoProfileInUse, 404, "no_profile_in_use"},
      {&ErrNoActiveProfile, 404, "no_active_profile"},
      {&ErrNotApplicable, 501, "not_applicable"},
      {&ErrNoSubject, 403, "no_subject"},
      {&ErrNotSupported, 501, "not_supported"},
      {&ErrResetFailed, 500, "reset_failed"},
      {&ErrProfileNotUp, 409, "profile_not_up"},
      {&runshared::ErrFirewallDisabled, 409, "firewall_disabled"},
      {&runshared::ErrNATDisabled, 409, "nat_disabled"},
      {&runshared::ErrConnectionTrackingDisabled, 409, "conntrack_disabled"},
      {&filestore::ErrNotExist, 404, "not_found"},
      {&runshared::ErrNetworkNotFound, 404, "network_not_found"},
      {&runshared::ErrNetworkAlreadyAttached, 409, "network_already_attached"},
      {&runshared::ErrNodeLifecycleEntryNotFound, 404, "not_found"},
      {&runshared::ErrConnectivityTargetGroupNotFound, 404, "not_found"},
      {&runshared::ErrInvalidConnectivityTargetSelection, 422, "invalid_argument"},
      {&runshared::ErrConnectivityCommandUnavailable, 409, "conflict"},
      {&runshared::ErrNodeLifecycleServiceUnavailable, 503, "service_unavailable"},
  }};
  return rows;
}

int InventoryStatus(std::string_view code) {
  static const std::array<std::pair<std::string_view, int>, 13> statuses = {{
      {networkinventory::kErrorCodeInvalidRequest, 400},
      {networkinventory::kErrorCodeUnauthenticated, 401},
      {networkinventory::kErrorCodeForbidden, 403},
      {networkinventory::kErrorCodeTargetNotFound, 404},
      {networkinventory::kErrorCodeProfileNotUp, 409},
      {networkinventory::kErrorCodeTargetInactive, 409},
      {networkinventory::kErrorCodeThrottled, 429},
      {networkinventory::kErrorCodeInventoryUnsupported, 501},
      {networkinventory::kErrorCodeInternal, 502},
      {networkinventory::kErrorCodeResponseTooLarge, 502},
      {networkinventory::kErrorCodeInventoryDisabled, 503},
      {networkinventory::kErrorCodeDestinationOffline, 503},
      {networkinventory::kErrorCodeTimeout, 504},
  }};
  for (const auto& [known, status] : statuses) {
    if (known == code) return status;
  }
  return 502;
}

}  // namespace

CV_DEFINE_JSON(SuccessEnvelope)
CV_DEFINE_JSON(SuccessWithPageEnvelope)
CV_DEFINE_JSON(ErrorEnvelope)

APIErrorAnswer MapAPIError(const base::Error& err) {
  if (const auto* inventory = err.As<networkinventory::Error>()) {
    return {InventoryStatus(inventory->code()), inventory->code(), inventory->Message()};
  }
  for (const ErrorRow& row : ErrorRows()) {
    if (err.Is(*row.value)) return {row.status, std::string(row.code), err.Message()};
  }
  return {400, "invalid_argument", err.Message()};
}

std::string CompactJSON(const base::Json& value) { return base::EncodeJSONText(value); }

void WriteJSON(Response& res, int status, const base::Json& value) {
  res.status = status;
  res.headers.Set("Content-Type", "application/json");
  res.body = CompactJSON(value);
  res.body.push_back('\n');
}

void WriteError(Response& res, int status, std::string_view code, std::string_view message) {
  WriteJSON(
      res, status,
      ErrorEnvelope{.status = "error", .code = std::string(code), .message = std::string(message)});
}

void WriteAPIError(Response& res, const base::Error& err) {
  if (!err) {
    res.status = 204;
    res.headers.Remove("Content-Type");
    res.body.clear();
    return;
  }
  APIErrorAnswer answer = MapAPIError(err);
  WriteError(res, answer.status, answer.code, answer.message);
}

void WriteSuccess(Response& res, const base::Json& data) {
  WriteJSON(res, 200, SuccessEnvelope{.status = "success", .data = data});
}

void WriteSuccessWithPage(Response& res, const base::Json& page, const base::Json& data) {
  WriteJSON(res, 200, SuccessWithPageEnvelope{.status = "success", .page = page, .data = data});
}

}  // namespace cv::api
