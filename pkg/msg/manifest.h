// Manifest: the node manifest, the content of a runtime folder's "manifest.yaml" (not the
// security manifest). Missing keys give empty texts; other keys are ignored.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace cv::msg {

struct Manifest {
  std::string serial;            // "nodeId": the node's identity towards controller and peers
  std::string vendor_id;         // "vendorId"
  std::string product_id;        // "productId"
  std::string model;             // "model", sent in "ClientHello"
  std::string side;              // "side"
  std::string deep_link_domain;  // "deepLinkDomain": host of the registration link

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The manifest in YAML text. A scalar of any kind reads as its text; a document that is not a
// mapping, a key whose value is a list or a mapping, text that is not YAML, or collections nested
// deeper than base::kMaxNestingDepth is an error.
base::Result<Manifest> ParseManifest(std::string_view yaml);

}  // namespace cv::msg
