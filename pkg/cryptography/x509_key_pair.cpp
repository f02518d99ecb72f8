#include "pkg/cryptography/x509_key_pair.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <utility>

namespace cv::cryptography {

base::Result<std::shared_ptr<const X509KeyPair>> LoadX509KeyPair(
    const std::string& cert_path, const std::string& key_path,
    const std::function<base::Result<std::string>(const std::string&)>& read_file) {
  CV_ASSIGN_OR_RETURN(std::string cert_pem, read_file(cert_path));
  std::vector<X509Ptr> chain = ParseCertificateChain(cert_pem);
  if (chain.empty()) return base::Errorf("no PEM certificate in {}", cert_path);

  CV_ASSIGN_OR_RETURN(std::string key_pem, read_file(key_path));
  KeyPtr key = ParsePrivateKey(key_pem);
  WipeText(key_pem);
  if (!key) return base::Errorf("no PEM private key in {}", key_path);

  const bool matches = X509_check_private_key(chain.front().get(), key.get()) == 1;
  ERR_clear_error();
  if (!matches) return base::Error::New("private key does not match public key");
  return std::shared_ptr<const X509KeyPair>(
      std::make_shared<X509KeyPair>(std::move(chain), std::move(key)));
}

}  // namespace cv::cryptography
