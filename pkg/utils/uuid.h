// UUIDs: random (version 4) ones in canonical text, and a parser of the usual text forms.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace cv::utils {

using UUID = std::array<std::uint8_t, 16>;

// A new random version 4 UUID in canonical form: 36 lower-case characters, 8-4-4-4-12. Throws
// std::runtime_error if the system random source fails.
std::string NewUUID();

// Accepts the canonical form (either case), the same with the prefix "urn:uuid:" or in braces,
// and 32 hexadecimal digits without hyphens. Version and variant are not checked.
base::Result<UUID> ParseUUID(std::string_view text);

// The canonical lower-case text of id.
std::string UUIDString(const UUID& id);

}  // namespace cv::utils
