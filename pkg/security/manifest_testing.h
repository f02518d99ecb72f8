// Helpers for tests that need a manifest the import cannot make: an imported one with some
// fields changed.
#pragma once

#include <memory>
#include <utility>

#include "pkg/security/manifest.h"
#include "pkg/security/manifest_builder.h"

namespace cv::security::testing {

// A copy of the manifest, sharing its records, with edit applied to the copy's fields.
template <class Edit>
std::shared_ptr<Manifest> Edited(const Manifest& manifest, Edit edit) {
  ManifestBuilder builder(manifest);
  edit(builder.fields());
  return std::move(builder).Build();
}

}  // namespace cv::security::testing
