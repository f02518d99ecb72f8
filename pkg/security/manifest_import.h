// Import of the controller's security manifest: records with their defaults, indexes and
// two-way links, the policies with their activity at the evaluation time, and the seals. Import
// checks only what linking needs (ids present, references resolvable); hierarchy cycles, network
// shapes and selectors are checked by the dynamic membership graph construction.
#pragma once

#include <memory>

#include "base/result.h"
#include "base/time.h"
#include "pkg/msg/request_security.h"
#include "pkg/security/manifest.h"

namespace cv::security {

// The whole manifest, or the first error met and nothing of it. Only the activity lists and
// next_activity_change_time depend on `at`.
base::Result<std::shared_ptr<Manifest>> ImportManifestAt(const msg::ManifestRequest& request,
                                                         base::Time at);

// ImportManifestAt, then the first version-3 seal must carry the manifest's hash: "missing seal
// version 3" or "hash mismatch: received %q, computed %q" otherwise. The signature is checked
// separately (Manifest::VerifySeal) where the settings demand it.
base::Result<std::shared_ptr<Manifest>> ImportVerifiedManifestAt(
    const msg::ManifestRequest& request, base::Time at);

}  // namespace cv::security
