#include "pkg/config/endpoints.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/url_view.hpp>

#include <filesystem>
#include <string>

#include "base/strings.h"
#include "pkg/filestore/system_dirs.h"

namespace cv::config {
namespace {

constexpr auto kPathChars = boost::urls::pchars + '/';

base::Result<boost::urls::url_view> ParseEndpoint(std::string_view endpoint) {
  auto parsed = boost::urls::parse_uri_reference(endpoint);
  if (!parsed) {
    return base::Errorf("invalid control socket URL: {}", parsed.error().message());
  }
  return *parsed;
}

bool IsUnix(const boost::urls::url_view& url) { return base::ToLower(url.scheme()) == "unix"; }

base::Error CheckUnixHost(const boost::urls::url_view& url) {
  if (url.has_authority() && !url.encoded_authority().empty()) {
    return base::Error::New("invalid control socket URL: unix endpoint must not name a host");
  }
  return {};
}

}  // namespace

std::string LocalEndpointForRunDir(const std::string& run_dir) {
  std::string dir = run_dir;
  if (!dir.empty()) dir = std::filesystem::absolute(dir).lexically_normal().string();
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return "unix://" + boost::urls::encode(dir + "/corvad.sock", kPathChars);
}

const std::string& DefaultLocalEndpoint() {
  static const std::string endpoint = LocalEndpointForRunDir(filestore::OsSystemRunDir());
  return endpoint;
}

base::Error ValidateCtrlSocketURL(std::string_view endpoint) {
  CV_ASSIGN_OR_RETURN(boost::urls::url_view url, ParseEndpoint(endpoint));
  const std::string scheme = base::ToLower(url.scheme());
  if (scheme != "unix" && scheme != "http" && scheme != "https") {
    return base::Error::New("invalid control socket URL: scheme must be unix, http, or https");
  }
  if (IsUnix(url)) return CheckUnixHost(url);
  return {};
}

base::Result<std::string> UnixSocketPath(std::string_view endpoint) {
  CV_ASSIGN_OR_RETURN(boost::urls::url_view url, ParseEndpoint(endpoint));
  if (!IsUnix(url)) return base::Errorf("{} is not a unix endpoint", base::Quote(endpoint));
  CV_RETURN_IF_ERROR(CheckUnixHost(url));
  std::string path = url.path();
  if (path.empty())
    return base::Errorf("unix endpoint {} names no socket path", base::Quote(endpoint));
  return path;
}

}  // namespace cv::config
