#include "pkg/runtime/component/security/user_check.h"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <map>
#include <memory>

#include "pkg/runtime/runshared/services/errors.h"

namespace cv::component::security {

namespace {
constexpr int kMinBcryptCost = 4;
constexpr int kMaxBcryptCost = 16;
constexpr int kDefaultBcryptCost = 10;
constexpr std::size_t kBcryptHashSize = 60;
constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A well-formed hash that no password gives in practice: only its cost matters.
std::string DummyBcryptHash(int cost) {
  return fmt::format("$2b${:02}$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234", cost);
}
}  // namespace

std::string CryptBcrypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();  // zeroed, as crypt_r wants it
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  std::string hash = out != nullptr && out[0] != '*' ? std::string(out) : std::string();
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return hash;
}

std::optional<int> BcryptCost(std::string_view hash) {
  if (hash.size() != kBcryptHashSize) return std::nullopt;
  const std::string_view prefix = hash.substr(0, 4);
  if (prefix != "$2a$" && prefix != "$2b$" && prefix != "$2y$") return std::nullopt;
  const char tens = hash[4];
  const char ones = hash[5];
  if (tens < '0' || tens > '9' || ones < '0' || ones > '9' || hash[6] != '$') return std::nullopt;
  const int cost = (tens - '0') * 10 + (ones - '0');
  if (cost < kMinBcryptCost || cost > kMaxBcryptCost) return std::nullopt;
  if (hash.substr(7).find_first_not_of(kBcryptAlphabet) != std::string_view::npos) {
    return std::nullopt;
  }
  return cost;
}

int MostUsedBcryptCost(const cv::security::Manifest& manifest) {
  std::map<int, std::size_t> users_by_cost;
  for (const cv::security::User* user : manifest.users()) {
    if (user == nullptr || !user->password_hash) continue;
    if (std::optional<int> cost = BcryptCost(*user->password_hash)) ++users_by_cost[*cost];
  }
  int best = kDefaultBcryptCost;
  std::size_t best_count = 0;
  for (const auto& [cost, count] : users_by_cost) {
    if (count >= best_count) {  // ascending costs: a tie goes to the higher one
      best = cost;
      best_count = count;
    }
  }
  return best;
}

base::Error CheckUserPassword(const cv::security::Manifest* manifest, const std::string& email,
                              const std::string& password, const BcryptFunc& bcrypt) {
  if (manifest == nullptr) return runshared::ErrSecurityServiceUnavailable;
  const std::string* hash = nullptr;
  if (auto it = manifest->users_by_email().find(email);
      it != manifest->users_by_email().end() && it->second->password_hash) {
    hash = &*it->second->password_hash;
  }
  // crypt_r reads the password up to its first NUL byte: what follows would not count.
  const bool usable =
      hash != nullptr && BcryptCost(*hash) && password.find('\0') == std::string::npos;
  const std::string setting = usable ? *hash : DummyBcryptHash(MostUsedBcryptCost(*manifest));
  const std::string out = bcrypt(password, setting);
  if (usable && out.size() == hash->size() &&
      CRYPTO_memcmp(out.data(), hash->data(), out.size()) == 0) {
    return {};
  }
  return runshared::ErrInvalidSecurityCredentials;
}

}  // namespace cv::component::security
