#include "pkg/msg/manifest.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "pkg/msg/yaml_nesting.h"

namespace cv::msg {
namespace {

// Reads the scalar at key into out; a missing key or a null value leaves out empty.
base::Error ReadText(const YAML::Node& document, const char* key, std::string& out) {
  YAML::Node value = document[key];
  if (!value.IsDefined() || value.IsNull()) return {};
  if (!value.IsScalar()) {
    return base::Error::New("field " + base::Quote(key) + ": expected a text, found a " +
                            (value.IsSequence() ? "list" : "mapping"));
  }
  out = value.Scalar();
  return {};
}

}  // namespace

base::Result<Manifest> ParseManifest(std::string_view yaml) {
  // Refused with yaml-cpp's own form of error, before its parser recurses that deep.
  if (std::optional<YAML::Mark> deep = FindExcessNesting(yaml, base::kMaxNestingDepth)) {
    const std::string problem =
        fmt::format("collections nested deeper than {} levels", base::kMaxNestingDepth);
    return base::Error::New(YAML::ParserException(*deep, problem).what());
  }
  YAML::Node document;
  try {
    document = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return base::Error::New(e.what());
  }
  Manifest manifest;
  if (!document.IsDefined() || document.IsNull()) return manifest;
  if (!document.IsMap()) return base::Error::New("manifest is not a mapping of keys to texts");
  CV_RETURN_IF_ERROR(ReadText(document, "nodeId", manifest.serial));
  CV_RETURN_IF_ERROR(ReadText(document, "vendorId", manifest.vendor_id));
  CV_RETURN_IF_ERROR(ReadText(document, "productId", manifest.product_id));
  CV_RETURN_IF_ERROR(ReadText(document, "model", manifest.model));
  CV_RETURN_IF_ERROR(ReadText(document, "side", manifest.side));
  CV_RETURN_IF_ERROR(ReadText(document, "deepLinkDomain", manifest.deep_link_domain));
  return manifest;
}

}  // namespace cv::msg
