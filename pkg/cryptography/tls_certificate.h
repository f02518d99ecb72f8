// TLSCertificate: the node's TLS client identity as the transports hold it (the controller
// uplink and the relay client offer it to their servers).
#pragma once

#include <memory>

#include "pkg/cryptography/x509_key_pair.h"

namespace cv::cryptography {

struct TLSCertificate {
  std::shared_ptr<const X509KeyPair> key_pair;  // never null in a certificate that is given
};

}  // namespace cv::cryptography
