#include "pkg/cryptography/localtls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/cryptography/pem.h"
#include "pkg/cryptography/primitives.h"

namespace cv::cryptography {
namespace {

using std::filesystem::perms;

constexpr perms kCertMode =
    perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;  // 0644
constexpr perms kKeyMode = perms::owner_read | perms::owner_write;                    // 0600

constexpr const char* kCACommonName = "Corvanet Local CA";
constexpr const char* kServerCommonName = "Corvanet Local Service";
constexpr long kBackdateSeconds = 10 * 60;  // tolerates clocks a little behind ours
constexpr int kCAValidityDays = 3650;
constexpr int kServerValidityDays = 365;
constexpr std::size_t kSerialBytes = 16;  // uniform in [0, 2^128)

using BignumPtr = std::unique_ptr<BIGNUM, OpenSSLDeleter<BN_free>>;
using StorePtr = std::unique_ptr<X509_STORE, OpenSSLDeleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSSLDeleter<X509_STORE_CTX_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, OpenSSLDeleter<ASN1_BIT_STRING_free>>;
using BasicConstraintsPtr =
    std::unique_ptr<BASIC_CONSTRAINTS, OpenSSLDeleter<BASIC_CONSTRAINTS_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSSLDeleter<GENERAL_NAMES_free>>;

void FreeKeyUsages(EXTENDED_KEY_USAGE* usages) {
  sk_ASN1_OBJECT_pop_free(usages, ASN1_OBJECT_free);
}
using ExtendedKeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, OpenSSLDeleter<FreeKeyUsages>>;

// A certificate with its private key (the CA's, which signs, or the server's); empty where
// there is no usable one.
struct CertifiedKey {
  X509Ptr cert;
  KeyPtr key;

  explicit operator bool() const { return cert && key; }
};

// The folder of a file path, "." for a bare file name.
std::string DirOf(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  return dir.empty() ? std::string(".") : dir.string();
}

// --- Reading and checking ---

// Whether cert chains to the trust anchor ca at time now (signatures, validity periods, CA
// constraints and, for a server, the purpose).
bool Verifies(X509* cert, X509* ca, std::time_t now, bool server) {
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  bool verified = store && ctx && X509_STORE_add_cert(store.get(), ca) == 1 &&
                  X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) == 1;
  if (verified) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_time(param, now);
    // The anchor is our own file, not a system root: its self-signature is checked as well.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CHECK_SS_SIGNATURE);
    if (server) X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    verified = X509_verify_cert(ctx.get()) == 1;
  }
  ERR_clear_error();
  return verified;
}

// The certificate and key at these paths: empty when either file is missing, does not parse, or
// the key does not belong to the certificate; an error when a file exists but cannot be read.
base::Result<CertifiedKey> LoadPair(const LocalTLSFiles& files, const std::string& cert_path,
                                    const std::string& key_path) {
  if (!files.file_exists(cert_path) || !files.file_exists(key_path)) return CertifiedKey{};
  CV_ASSIGN_OR_RETURN(std::string cert_pem, files.read_file(cert_path));
  CV_ASSIGN_OR_RETURN(std::string key_pem, files.read_file(key_path));
  CertifiedKey pair{ParseCertificate(cert_pem), ParsePrivateKey(key_pem)};
  WipeText(key_pem);
  const bool matches = pair && X509_check_private_key(pair.cert.get(), pair.key.get()) == 1;
  ERR_clear_error();
  if (!matches) return CertifiedKey{};
  return pair;
}

// The local CA, or empty when its files hold no usable one.
base::Result<CertifiedKey> LoadLocalCA(const LocalTLSFiles& files, const std::string& cert_path,
                                       const std::string& key_path, std::time_t now) {
  CV_ASSIGN_OR_RETURN(CertifiedKey ca, LoadPair(files, cert_path, key_path));
  const bool usable = ca && X509_check_ca(ca.cert.get()) == 1 &&
                      Verifies(ca.cert.get(), ca.cert.get(), now, /*server=*/false);
  if (!usable) return CertifiedKey{};
  return ca;
}

// Whether the server files hold a certificate and key that ca issued and that are valid at now.
base::Result<bool> ServerCertUsable(const LocalTLSFiles& files, const std::string& cert_path,
                                    const std::string& key_path, const CertifiedKey& ca,
                                    std::time_t now) {
  CV_ASSIGN_OR_RETURN(CertifiedKey server, LoadPair(files, cert_path, key_path));
  return server && Verifies(server.cert.get(), ca.cert.get(), now, /*server=*/true);
}

// --- Issuing ---

// "host" of "host:port" or "[host]:port"; nullopt when the address does not split that way.
std::optional<std::string_view> ListenHost(std::string_view address) {
  if (address.starts_with('[')) {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos || address.substr(end + 1, 1) != ":") return std::nullopt;
    return address.substr(1, end - 1);
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = address.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // an IPv6 address needs []
  return host;
}

// The address bytes of an IPv4 or IPv6 text (4 bytes for an IPv4-mapped IPv6 address, as TLS
// clients compare it); nullopt for anything else.
std::optional<std::vector<unsigned char>> ParseIP(const std::string& text) {
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    return std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4);
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  static constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                                  0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) {
    return std::vector<unsigned char>(bytes.begin() + 12, bytes.end());
  }
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

base::Error AddGeneralName(GENERAL_NAMES* names, const std::string& name) {
  GENERAL_NAME* entry = GENERAL_NAME_new();
  if (entry == nullptr) return OpenSSLError("cannot build subject alternative name");
  ASN1_STRING* value = nullptr;
  int type = GEN_DNS;
  if (std::optional<std::vector<unsigned char>> ip = ParseIP(name)) {
    type = GEN_IPADD;
    value = ASN1_OCTET_STRING_new();
    if (value != nullptr) ASN1_OCTET_STRING_set(value, ip->data(), static_cast<int>(ip->size()));
  } else {
    value = ASN1_IA5STRING_new();
    if (value != nullptr) ASN1_STRING_set(value, name.data(), static_cast<int>(name.size()));
  }
  if (value == nullptr) {
    GENERAL_NAME_free(entry);
    return OpenSSLError("cannot build subject alternative name");
  }
  GENERAL_NAME_set0_value(entry, type, value);
  if (sk_GENERAL_NAME_push(names, entry) == 0) {
    GENERAL_NAME_free(entry);
    return OpenSSLError("cannot build subject alternative name");
  }
  return {};
}

base::Error AddSubjectAltNames(X509* cert, const std::vector<std::string>& names) {
  GeneralNamesPtr entries(sk_GENERAL_NAME_new_null());
  if (!entries) return OpenSSLError("cannot build subject alternative names");
  for (const std::string& name : names) {
    if (name.empty()) continue;
    CV_RETURN_IF_ERROR(AddGeneralName(entries.get(), name));
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, entries.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return OpenSSLError("cannot add subject alternative names");
  }
  return {};
}

base::Error AddKeyUsage(X509* cert, std::initializer_list<int> bits) {
  BitStringPtr usage(ASN1_BIT_STRING_new());
  if (!usage) return OpenSSLError("cannot build key usage");
  for (int bit : bits) {
    if (ASN1_BIT_STRING_set_bit(usage.get(), bit, 1) != 1) {
      return OpenSSLError("cannot build key usage");
    }
  }
  if (X509_add1_ext_i2d(cert, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return OpenSSLError("cannot add key usage");
  }
  return {};
}

// A CA allows no intermediate certificate below it (path length 0, stated explicitly).
base::Error AddBasicConstraints(X509* cert, bool is_ca) {
  BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
  if (!constraints) return OpenSSLError("cannot build basic constraints");
  if (is_ca) {
    constraints->ca = 0xff;
    constraints->pathlen = ASN1_INTEGER_new();
    if (constraints->pathlen == nullptr || ASN1_INTEGER_set(constraints->pathlen, 0) != 1) {
      return OpenSSLError("cannot build basic constraints");
    }
  }
  if (X509_add1_ext_i2d(cert, NID_basic_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) !=
      1) {
    return OpenSSLError("cannot add basic constraints");
  }
  return {};
}

base::Error AddServerAuthUsage(X509* cert) {
  ExtendedKeyUsagePtr usages(sk_ASN1_OBJECT_new_null());
  if (!usages || sk_ASN1_OBJECT_push(usages.get(), OBJ_nid2obj(NID_server_auth)) == 0) {
    return OpenSSLError("cannot build extended key usage");
  }
  if (X509_add1_ext_i2d(cert, NID_ext_key_usage, usages.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return OpenSSLError("cannot add extended key usage");
  }
  return {};
}

base::Error SetRandomSerial(X509* cert) {
  std::array<std::uint8_t, kSerialBytes> bytes;
  CV_RETURN_IF_ERROR(RandomBytes(bytes));
  BignumPtr serial(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
    return OpenSSLError("cannot set serial number");
  }
  return {};
}

// A certificate for key with the common name as its whole subject, valid from ten minutes before
// now for the given days, not yet signed and without extensions.
base::Result<X509Ptr> NewCertificate(EVP_PKEY* key, const char* common_name, std::time_t now,
                                     int validity_days) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return OpenSSLError("cannot create certificate");
  }
  CV_RETURN_IF_ERROR(SetRandomSerial(cert.get()));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                 0) != 1) {
    return OpenSSLError("cannot set subject");
  }
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -kBackdateSeconds, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), validity_days, 0, &now) == nullptr) {
    return OpenSSLError("cannot set validity");
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return OpenSSLError("cannot set public key");
  return cert;
}

base::Result<KeyPtr> NewP256Key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSSLError("cannot generate ECDSA P-256 key");
  return key;
}

base::Error Sign(X509* cert, EVP_PKEY* issuer_key) {
  if (X509_sign(cert, issuer_key, EVP_sha256()) <= 0) {
    return OpenSSLError("cannot sign certificate");
  }
  return {};
}

std::string_view MemoryText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
}

base::Error WriteCertificate(const LocalTLSFiles& files, const std::string& path, X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return OpenSSLError("cannot encode certificate");
  }
  return files.write_file(path, MemoryText(bio.get()), kCertMode);
}

// The key as one "EC PRIVATE KEY" block (SEC 1), encoded in memory that is wiped when freed.
base::Error WritePrivateKey(const LocalTLSFiles& files, const std::string& path, EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                   nullptr) != 1) {
    return OpenSSLError("cannot encode private key");
  }
  return files.write_file(path, MemoryText(bio.get()), kKeyMode);
}

// The certificate first, then the key: a crash in between leaves a pair that does not match,
// which the next start replaces.
base::Error WritePair(const LocalTLSFiles& files, const std::string& cert_path,
                      const std::string& key_path, const CertifiedKey& pair) {
  CV_RETURN_IF_ERROR(WriteCertificate(files, cert_path, pair.cert.get()));
  return WritePrivateKey(files, key_path, pair.key.get());
}

base::Result<CertifiedKey> GenerateLocalCA(const LocalTLSFiles& files, const std::string& cert_path,
                                           const std::string& key_path, std::time_t now) {
  CV_ASSIGN_OR_RETURN(KeyPtr key, NewP256Key());
  CV_ASSIGN_OR_RETURN(X509Ptr cert, NewCertificate(key.get(), kCACommonName, now, kCAValidityDays));
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1) {
    return OpenSSLError("cannot set issuer");
  }
  CV_RETURN_IF_ERROR(AddKeyUsage(cert.get(), {5 /* keyCertSign */, 6 /* cRLSign */}));
  CV_RETURN_IF_ERROR(AddBasicConstraints(cert.get(), /*is_ca=*/true));
  CV_RETURN_IF_ERROR(Sign(cert.get(), key.get()));
  CertifiedKey ca{std::move(cert), std::move(key)};
  CV_RETURN_IF_ERROR(WritePair(files, cert_path, key_path, ca));
  return ca;
}

base::Error GenerateServerCert(const LocalTLSFiles& files, const CertifiedKey& ca,
                               const std::string& cert_path, const std::string& key_path,
                               const std::vector<std::string>& names, std::time_t now) {
  CV_ASSIGN_OR_RETURN(KeyPtr key, NewP256Key());
  CV_ASSIGN_OR_RETURN(X509Ptr cert,
                      NewCertificate(key.get(), kServerCommonName, now, kServerValidityDays));
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get())) != 1) {
    return OpenSSLError("cannot set issuer");
  }
  CV_RETURN_IF_ERROR(AddKeyUsage(cert.get(), {0 /* digitalSignature */, 2 /* keyEncipherment */}));
  CV_RETURN_IF_ERROR(AddServerAuthUsage(cert.get()));
  CV_RETURN_IF_ERROR(AddBasicConstraints(cert.get(), /*is_ca=*/false));
  CV_RETURN_IF_ERROR(AddSubjectAltNames(cert.get(), names));
  CV_RETURN_IF_ERROR(Sign(cert.get(), ca.key.get()));
  return WritePair(files, cert_path, key_path, CertifiedKey{std::move(cert), std::move(key)});
}

}  // namespace

base::Error EnsureLocalTLS(const std::string& cert_path, const std::string& key_path,
                           std::string_view listen_address, const LocalTLSFiles& files,
                           std::chrono::system_clock::time_point now) {
  const std::time_t now_seconds = std::chrono::system_clock::to_time_t(now);
  const std::string cert_dir = DirOf(cert_path);
  if (base::Error err = files.create_dirs(cert_dir)) {
    return base::Errorf("failed to create certificate directory: {}", err);
  }
  if (base::Error err = files.create_dirs(DirOf(key_path))) {
    return base::Errorf("failed to create key directory: {}", err);
  }

  const std::string ca_cert_path = (std::filesystem::path(cert_dir) / kLocalCACertFile).string();
  const std::string ca_key_path = (std::filesystem::path(cert_dir) / kLocalCAKeyFile).string();
  base::Result<CertifiedKey> loaded = LoadLocalCA(files, ca_cert_path, ca_key_path, now_seconds);
  if (!loaded.ok()) return base::Errorf("failed to load local CA: {}", loaded.error());
  CertifiedKey ca = std::move(loaded).value();
  if (!ca) {
    base::Result<CertifiedKey> generated =
        GenerateLocalCA(files, ca_cert_path, ca_key_path, now_seconds);
    if (!generated.ok()) return base::Errorf("failed to generate local CA: {}", generated.error());
    ca = std::move(generated).value();
  }

  base::Result<bool> usable = ServerCertUsable(files, cert_path, key_path, ca, now_seconds);
  if (!usable.ok()) return base::Errorf("failed to load server certificate: {}", usable.error());
  if (*usable) return {};

  std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
  if (std::optional<std::string_view> host = ListenHost(listen_address); host && !host->empty()) {
    names.emplace_back(*host);
  }
  if (base::Error err = GenerateServerCert(files, ca, cert_path, key_path, names, now_seconds)) {
    return base::Errorf("failed to generate server certificate: {}", err);
  }
  return {};
}

}  // namespace cv::cryptography
