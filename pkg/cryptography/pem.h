// PEM reading shared by this package's certificate code: OpenSSL handles that free themselves,
// and parsers that return no object (never an exception, never a prompt) for text that holds
// none. OpenSSL's error queue is left empty after each call.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cv::cryptography {

template <auto Free>
struct OpenSSLDeleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, OpenSSLDeleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSSLDeleter<X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY_free>>;

// The reason OpenSSL gives for the last failure, after what was being done; clears its queue.
base::Error OpenSSLError(std::string_view doing);

// Overwrites the text's bytes (key material) before it is released.
void WipeText(std::string& text);

// The first certificate in PEM text; nullptr when there is none or it does not parse.
X509Ptr ParseCertificate(std::string_view pem);
// Every certificate in PEM text, in order; stops at the first block that is not one.
std::vector<X509Ptr> ParseCertificateChain(std::string_view pem);
// The first private key in PEM text (keys are never encrypted here); nullptr when there is none
// or it does not parse.
KeyPtr ParsePrivateKey(std::string_view pem);

}  // namespace cv::cryptography
