#include "pkg/cryptography/pem.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fmt/format.h>
#include <array>

namespace cv::cryptography {
namespace {

BioPtr ReadOnlyBio(std::string_view pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Refusing a passphrase keeps OpenSSL from prompting for one.
int NoPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

base::Error OpenSSLError(std::string_view doing) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return base::Error::New(std::string(doing));
  std::array<char, 256> reason{};
  ERR_error_string_n(code, reason.data(), reason.size());
  return base::Errorf("{}: {}", doing, reason.data());
}

void WipeText(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

X509Ptr ParseCertificate(std::string_view pem) {
  BioPtr bio = ReadOnlyBio(pem);
  if (!bio) return nullptr;
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return cert;
}

std::vector<X509Ptr> ParseCertificateChain(std::string_view pem) {
  std::vector<X509Ptr> chain;
  BioPtr bio = ReadOnlyBio(pem);
  if (!bio) return chain;
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    chain.push_back(std::move(cert));
  }
  ERR_clear_error();
  return chain;
}

KeyPtr ParsePrivateKey(std::string_view pem) {
  BioPtr bio = ReadOnlyBio(pem);
  if (!bio) return nullptr;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  ERR_clear_error();
  return key;
}

}  // namespace cv::cryptography
