// The text side of the user-space back end: the set request built from a Config, the get reply
// parsed into a Device, reading one reply off a connection, and the device name of a socket
// path.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "wireguard/control/wgtypes/wgtypes.h"
#include "wireguard/ipc/namedpipe/conn.h"

namespace cv::wireguard::wguser {

// The longest reply line, besides its "\n".
inline constexpr std::size_t kMaxLineLength = 65535;

// "set=1\n", the configuration's lines, "\n". An allowed address whose mask is not a prefix
// fails the whole request (it would otherwise go out as something else, such as /0).
base::Result<std::string> WriteConfig(const wgtypes::Config& config);

// The lines of a get reply up to the first empty line (or the end of text). A line that does not
// split at "=" into two parts fails with "wguser: invalid key=value pair: %q"; a non-zero errno
// with "read: wguser: errno=%d"; otherwise the first value that does not parse. The name and
// type are left for the caller.
base::Result<wgtypes::Device> ParseDevice(std::string_view text);

// The reply to one operation: the text up to and including its empty line, or what came before
// the end of the stream. A line longer than kMaxLineLength fails.
base::Result<std::string> ReadReply(namedpipe::Conn& conn);

// The last element of path (after the last "/" or "\"), without its extension.
std::string DeviceName(std::string_view path);

}  // namespace cv::wireguard::wguser
