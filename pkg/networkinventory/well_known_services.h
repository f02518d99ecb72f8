// The fixed table of well-known TCP services by which the inventory names the ports it finds
// open and builds links to them.
#pragma once

#include <cstdint>
#include <string_view>

namespace cv::networkinventory {

// The service's name ("HTTPS" for tcp/443); the protocol is trimmed and lower-cased first. Empty
// when the table has no row for the protocol and port.
std::string_view WellKnownServiceName(std::string_view protocol, std::uint16_t port);

// The service's URI scheme ("https" for tcp/443); empty when there is no row or the row has
// none.
std::string_view WellKnownServiceURIScheme(std::string_view protocol, std::uint16_t port);

}  // namespace cv::networkinventory
