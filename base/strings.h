// Text helpers with fixed forms: "%q" quoting for error texts and log lines, Unicode lower-casing,
// HTML escaping and white-space trimming, each as described below. Inputs are UTF-8; invalid bytes
// are kept (or escaped by the quoting functions), never dropped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cv::base {

// Double-quoted with Go escapes: \a \b \f \n \r \t \v \\ \", printable Unicode kept as is, other
// code points as \xNN (below U+0020 and U+007F), \uXXXX or \UXXXXXXXX, invalid UTF-8 bytes as
// \xNN. Quote("a\tb") == "\"a\\tb\"".
std::string Quote(std::string_view text);

// The byte value as a single-quoted character, as "%q" prints a byte: 'a', '\n', '\'', '\x00',
// 'é' for 0xE9 (a byte is read as the code point of the same value).
std::string QuoteByte(std::uint8_t c);

// Lower-cases every letter with a simple Unicode mapping ("ÀB" -> "àb"); other bytes unchanged.
std::string ToLower(std::string_view text);

// Whether the texts are equal under simple Unicode case folding ("Straße" and "STRAßE", "ǅ" and
// "ǆ", "K" (Kelvin sign) and "k"); invalid bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// Two lower-case hexadecimal digits per byte: {0x0a, 0xff} -> "0aff".
std::string HexLower(std::span<const std::uint8_t> bytes);
// The same digits written to out (room for 2 * bytes.size() chars); returns the end.
char* WriteHexLower(char* out, std::span<const std::uint8_t> bytes);

// For HTML text and attribute values: &, ', <, > and " as "&amp;", "&#39;", "&lt;", "&gt;" and
// "&#34;"; every other byte unchanged.
std::string HTMLEscape(std::string_view text);

// Without leading and trailing white space (ASCII and Unicode: U+0085, U+00A0, U+2000..U+200A,
// U+3000 ...). The result views the input.
std::string_view TrimSpace(std::string_view text);

}  // namespace cv::base
