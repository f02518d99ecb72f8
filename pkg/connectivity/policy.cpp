#include "pkg/connectivity/policy.h"

namespace cv::connectivity {
namespace {

// Availabilities that decide the status on their own, under the same word.
bool RulesOut(const ConnectivityAvailability& availability) {
  return availability == kConnectivityAvailabilityBlocked ||
         availability == kConnectivityAvailabilityUnverified ||
         availability == kConnectivityAvailabilityUnavailable;
}

}  // namespace

EffectiveTargetStatus Target::EffectiveStatus() const {
  if (RulesOut(availability)) return availability;
  if (availability != kConnectivityAvailabilityAvailable) {
    return EffectiveTargetStatus(kEffectiveTargetStatusUnknown);
  }
  if (activation == kConnectivityActivationActive || activation == kConnectivityActivationPartial ||
      activation == kConnectivityActivationInactive) {
    return activation;
  }
  return EffectiveTargetStatus(kEffectiveTargetStatusUnknown);
}

EffectiveRouteStatus PolicyRoute::EffectiveStatus() const {
  if (RulesOut(availability)) return availability;
  if (availability != kConnectivityAvailabilityAvailable) {
    return EffectiveRouteStatus(kEffectiveRouteStatusUnknown);
  }
  bool selectable = connectivity_class == kConnectivityClassSelectable;
  if (active) {
    return EffectiveRouteStatus(selectable ? kEffectiveRouteStatusActive
                                           : kEffectiveRouteStatusPermanent);
  }
  return EffectiveRouteStatus(selectable ? kEffectiveRouteStatusAvailable
                                         : kEffectiveRouteStatusInactive);
}

}  // namespace cv::connectivity
