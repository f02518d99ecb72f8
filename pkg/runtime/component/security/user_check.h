// The web proxy's user check against the password hashes of the accepted manifest's users.
// Every failure costs one bcrypt run, as a success does, so the time of an answer does not tell
// whether an e-mail belongs to a user: unknown users, users without a hash, malformed hashes and
// passwords holding a NUL byte are run against a dummy hash of the cost the manifest's users
// mostly have.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pkg/security/manifest.h"

namespace cv::component::security {

// bcrypt of password under setting (a whole hash: prefix, cost, salt, digest): the hash it
// gives, or empty when the setting is refused.
using BcryptFunc =
    std::function<std::string(const std::string& password, const std::string& setting)>;

// libcrypt's crypt_r.
std::string CryptBcrypt(const std::string& password, const std::string& setting);

// The cost of a hash this check accepts: "$2a$", "$2b$" or "$2y$", a two-digit cost from 04 to
// 16, "$", then 53 characters of bcrypt's alphabet. nullopt for anything else.
std::optional<int> BcryptCost(std::string_view hash);

// The cost most users of manifest have (the higher one on a tie), 10 when none has a hash.
int MostUsedBcryptCost(const cv::security::Manifest& manifest);

// No manifest: ErrSecurityServiceUnavailable at once. Otherwise one bcrypt run, and
// ErrInvalidSecurityCredentials unless email names a user whose well-formed hash password
// matches.
base::Error CheckUserPassword(const cv::security::Manifest* manifest, const std::string& email,
                              const std::string& password, const BcryptFunc& bcrypt);

}  // namespace cv::component::security
