// The registration link of an unregistered node and its QR codes. The link carries the node's
// serial and its identity public key in base 62:
// "https://<host>/l/a/n/<serial>?k=<key>" with "&r=s" or "&r=c" for a server-only or
// client-only node. Stateless; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/result.h"
#include "pkg/cryptography/keys.h"

namespace cv::cryptography {

// The service host of the link when the node manifest names no deep-link host; the default
// controller host is the same.
inline constexpr std::string_view kDefaultServiceHost = "corvanet.com";

// An empty host stands for kDefaultServiceHost. The serial is percent-encoded as one path
// segment, so no serial can change the link's query.
std::string GenerateRegistrationUrl(std::string_view serial, const Key& identity_public_key,
                                    std::string_view deep_link_host, bool is_server,
                                    bool is_client);

// The link as a QR code (error correction level L) for a terminal: half-block characters, two
// module rows per line, light modules drawn as blocks so the code reads on a dark terminal.
base::Result<std::string> GenerateRegistrationQrCodeText(std::string_view link);

// The link as a QR code (error correction level M) in a PNG of size x size pixels: black modules
// on white, whole pixels per module, centred. Fails when size is too small for the code and its
// quiet zone.
base::Result<base::Bytes> GenerateRegistrationQrCodePng(std::string_view link, int size);

}  // namespace cv::cryptography
