// The region selector: probes the regions of the topology and picks this node's home region.
// Called only from the orchestrator's loop, one call at a time.
#pragma once

#include "pkg/relay/topology.h"

namespace cv::relay {

class RegionSelector {
 public:
  virtual ~RegionSelector() = default;
  // The new home region (a copy of one of regions), or an empty Region when there is none. May
  // block for up to the probe time-out.
  virtual Region SelectHomeRegion(const Regions& regions) = 0;
};

}  // namespace cv::relay
