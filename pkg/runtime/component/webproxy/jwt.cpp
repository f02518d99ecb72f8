#include "pkg/runtime/component/webproxy/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fmt/format.h>

#include <vector>

#include "base/base64.h"
#include "base/json.h"

namespace cv::component::webproxy {
namespace {

std::string Encode(std::string_view text) {
  return base::Base64URLEncode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

base::Bytes Hmac(const EVP_MD* md, std::string_view data, std::span<const std::uint8_t> key) {
  base::Bytes mac(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &size);
  mac.resize(size);
  return mac;
}

// The JSON object of a base64url part.
base::Result<base::Json> DecodePart(std::string_view part) {
  base::Result<base::Bytes> bytes = base::Base64URLDecode(part);
  if (!bytes.ok()) return bytes.error();
  base::Result<base::Json> json =
      base::Parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!json.ok()) return json.error();
  if (!json->is_object()) return base::Error::New("token part is not an object");
  return json;
}

const EVP_MD* DigestOf(const base::Json& header) {
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return nullptr;
  const std::string& name = alg->get_ref<const std::string&>();
  if (name == "HS256") return EVP_sha256();
  if (name == "HS384") return EVP_sha384();
  if (name == "HS512") return EVP_sha512();
  return nullptr;
}

}  // namespace

std::string SignToken(std::string_view user, base::Time expiry, std::span<const std::uint8_t> key) {
  base::Json claims = base::Json::object();
  claims["exp"] = expiry.Unix();
  claims["usr"] = std::string(user);
  const std::string signing_input =
      Encode(R"({"alg":"HS256","typ":"JWT"})") + "." + Encode(claims.dump());
  return signing_input + "." + base::Base64URLEncode(Hmac(EVP_sha256(), signing_input, key));
}

base::Error VerifyToken(std::string_view token, std::span<const std::uint8_t> key, base::Time now) {
  const std::size_t first = token.find('.');
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return base::Error::New("token is not three parts");
  }
  base::Result<base::Json> header = DecodePart(token.substr(0, first));
  if (!header.ok()) return header.error();
  const EVP_MD* md = DigestOf(*header);
  if (md == nullptr) return base::Error::New("unexpected signing method");
  base::Result<base::Bytes> signature = base::Base64URLDecode(token.substr(second + 1));
  if (!signature.ok()) return signature.error();
  const base::Bytes want = Hmac(md, token.substr(0, second), key);
  if (signature->size() != want.size() ||
      CRYPTO_memcmp(signature->data(), want.data(), want.size()) != 0) {
    return base::Error::New("signature is invalid");
  }
  base::Result<base::Json> claims = DecodePart(token.substr(first + 1, second - first - 1));
  if (!claims.ok()) return claims.error();
  const double seconds = static_cast<double>(now.Unix());
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) return base::Error::New("token has no expiry");
  if (exp->get<double>() <= seconds) return base::Error::New("token is expired");
  if (auto nbf = claims->find("nbf"); nbf != claims->end()) {
    if (!nbf->is_number()) return base::Error::New("token has a malformed nbf");
    if (nbf->get<double>() > seconds) return base::Error::New("token is not valid yet");
  }
  return {};
}

}  // namespace cv::component::webproxy
