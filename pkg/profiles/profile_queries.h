// The per-profile queries of both managers: one forwarding pattern. The manager's lookup finds
// the addressed profile's runtime (or fails), an optional connection gate wants the connection
// "Up", the runtime's face the call needs is taken, the call goes out, and an optional mapping
// reports a diagnostics answer "diagnostics unavailable" as "profile not up". The first failing
// step wins and nothing is retried; results pass through unchanged.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/networkinventory/records.h"
#include "pkg/profiles/profshared/errors.h"
#include "pkg/runtime/api.h"
#include "pkg/runtime/runshared/context.h"
#include "pkg/runtime/runshared/services/errors.h"
#include "pkg/runtime/runshared/services/network_inventory_service.h"

namespace cv::profiles {

// The profile's runtime as a lookup found it; context may be null for runtimes without one.
// keep_alive holds a runtime that may leave its manager's tables during the call.
struct ProfileTarget {
  runtime::RuntimeAPI* runtime = nullptr;
  std::shared_ptr<runshared::Context> context;
  std::shared_ptr<const void> keep_alive = nullptr;
};

enum class ConnectionGate { kNone, kUp };
enum class DiagnosticsMapping { kNone, kUnavailableIsNotUp };
inline constexpr auto kNoGate = ConnectionGate::kNone;
inline constexpr auto kGateUp = ConnectionGate::kUp;
inline constexpr auto kNoMapping = DiagnosticsMapping::kNone;
inline constexpr auto kMapNotUp = DiagnosticsMapping::kUnavailableIsNotUp;

// Whether GetConnectionInfo reads exactly "Up"; an error reads as not up.
bool ConnectionIsUp(const base::Context& ctx, runtime::RuntimeAPI& runtime);

// The face F of the runtime, or the error of its absence: ErrProfileNotUp for the diagnostics
// face, ErrConnectivityCommandUnavailable for the node-command face.
template <class F>
base::Result<F*> RuntimeFace(runtime::RuntimeAPI& runtime) {
  if constexpr (std::is_same_v<F, runtime::RuntimeAPI>) {
    return &runtime;
  } else {
    F* face = dynamic_cast<F*>(&runtime);
    if (face != nullptr) return face;
    if constexpr (std::is_same_v<F, runtime::RuntimeNodeCommandsAPI>) {
      return runshared::ErrConnectivityCommandUnavailable;
    } else {
      return profshared::ErrProfileNotUp;
    }
  }
}

// The network inventory service of the profile, or the retryable inventory error "internal"
// "network inventory service is unavailable".
base::Result<std::shared_ptr<runshared::NetworkInventoryService>> InventoryService(
    const ProfileTarget& target);

namespace detail {
inline const base::Error& ErrorOf(const base::Error& err) { return err; }
template <class T>
const base::Error& ErrorOf(const base::Result<T>& result) {
  return result.error();
}
}  // namespace detail

// Lookup, gate, face, call, mapping. call takes the face F& and returns a base::Result or a
// base::Error.
template <class F, class Call>
auto ForwardProfileQuery(const base::Context& ctx, const base::Result<ProfileTarget>& found,
                         ConnectionGate gate, DiagnosticsMapping mapping, Call&& call)
    -> std::invoke_result_t<Call, F&> {
  using R = std::invoke_result_t<Call, F&>;
  if (!found.ok()) return R(found.error());
  runtime::RuntimeAPI& runtime = *found->runtime;
  if (gate == ConnectionGate::kUp && !ConnectionIsUp(ctx, runtime)) {
    return R(profshared::ErrProfileNotUp);
  }
  base::Result<F*> face = RuntimeFace<F>(runtime);
  if (!face.ok()) return R(face.error());
  R result = std::forward<Call>(call)(**face);
  if (mapping == DiagnosticsMapping::kUnavailableIsNotUp &&
      base::Is(detail::ErrorOf(result), runshared::ErrDiagnosticsUnavailable)) {
    return R(profshared::ErrProfileNotUp);
  }
  return result;
}

}  // namespace cv::profiles
