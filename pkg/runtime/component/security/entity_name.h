// The display names of the accepted manifest's entities for the security diagnostics.
#pragma once

#include <string>
#include <string_view>

#include "pkg/security/manifest.h"

namespace cv::component::security {

// The name of the "net", "tag", "node", "zone" or "group" with that id, the e-mail of the "user"
// with that e-mail; the type is trimmed and matched exactly, the id as given. Empty for another
// type, an unknown id or no manifest.
std::string SecurityEntityName(const cv::security::Manifest* manifest, std::string_view type,
                               const std::string& id);

}  // namespace cv::component::security
