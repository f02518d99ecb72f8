// X509KeyPair: a TLS client or server identity, a certificate chain with the private key of its
// first certificate, as the controller uplink and the relay client present it. Immutable after
// loading; share it by std::shared_ptr between threads.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "pkg/cryptography/pem.h"

namespace cv::cryptography {

class X509KeyPair {
 public:
  X509KeyPair(std::vector<X509Ptr> chain, KeyPtr key)
      : chain_(std::move(chain)), key_(std::move(key)) {}

  // The certificate of the key, then the ones that certify it.
  X509* Leaf() const { return chain_.front().get(); }
  const std::vector<X509Ptr>& Chain() const { return chain_; }
  EVP_PKEY* PrivateKey() const { return key_.get(); }

 private:
  std::vector<X509Ptr> chain_;  // never empty
  KeyPtr key_;
};

// The PEM certificate chain at cert_path and the PEM private key at key_path, read with
// read_file. Fails when either file cannot be read, holds no certificate or no key, or when the
// key does not belong to the first certificate. The key's text is wiped after parsing.
base::Result<std::shared_ptr<const X509KeyPair>> LoadX509KeyPair(
    const std::string& cert_path, const std::string& key_path,
    const std::function<base::Result<std::string>(const std::string&)>& read_file);

}  // namespace cv::cryptography
