// What a local program trusts and presents to the agent: the local certificate authority and
// the current user's bootstrap secret. Shared by the API client and the desktop app's connector.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"

namespace cv::apiclient {

// The PEM certificates of "local-ca.crt" in configDir (empty: CV_CONFIG_DIR, else the system
// configuration folders), or none when it holds no usable certificate.
std::optional<std::string> LoadLocalCA(const std::string& configDir);

// The current OS user's bootstrap secret, the user's data folders made private first.
base::Result<std::string> UserSecret();

}  // namespace cv::apiclient
