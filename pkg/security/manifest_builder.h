// ManifestBuilder: the one way to fill a manifest's fields. The import and the activity split
// write through it; the manifest it hands out is read through Manifest's const accessors only.
#pragma once

#include <memory>
#include <utility>

#include "pkg/security/manifest.h"

namespace cv::security {

class ManifestBuilder {
 public:
  // A new, empty manifest.
  ManifestBuilder() : manifest_(std::make_shared<Manifest>()) {}
  // A copy of from, sharing its records.
  explicit ManifestBuilder(const Manifest& from) : manifest_(std::make_shared<Manifest>(from)) {}
  // One builder to a manifest.
  ManifestBuilder(const ManifestBuilder&) = delete;
  ManifestBuilder& operator=(const ManifestBuilder&) = delete;
  ManifestBuilder(ManifestBuilder&&) = default;
  ManifestBuilder& operator=(ManifestBuilder&&) = default;

  // The manifest as filled so far.
  const Manifest& manifest() const { return *manifest_; }
  // The manifest; the builder is empty afterwards.
  std::shared_ptr<Manifest> Build() && { return std::move(manifest_); }

  // A new record owned by the manifest (and by every copy of it).
  template <class Record>
  Record* NewRecord() {
    return manifest_->store_->New<Record>();
  }

  // The manifest's fields, to fill.
  Manifest::Fields& fields() { return manifest_->fields_; }

 private:
  std::shared_ptr<Manifest> manifest_;
};

}  // namespace cv::security
