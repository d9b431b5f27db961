// Text helpers: UTF-8 decoding, Unicode white space and case folding, base64.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillhaven {

inline constexpr char32_t kBadRune = 0xFFFD;

// Decodes the rune at the start of s (which must not be empty) and stores its
// byte length in *len. An invalid byte decodes as kBadRune with length 1.
char32_t decodeRune(std::string_view s, size_t* len);
void appendUtf8(std::string& out, char32_t r);
bool isPrintable(char32_t r);
// C0 and C1 control characters, DEL among them.
bool isControl(char32_t r);
bool isUnicodeSpace(char32_t r);

// Removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);

// Simple Unicode case folding of one rune to its canonical representative.
char32_t foldRune(char32_t r);
// Whether a and b are equal under simple case folding, rune by rune.
bool equalFold(std::string_view a, std::string_view b);

// UTF-16 little-endian without a byte-order mark; invalid bytes become U+FFFD.
std::string toUtf16le(std::string_view utf8);

// The non-negative number that is the whole of text, in base; none for
// anything else (a sign, a space, an overflow, nothing).
std::optional<int64_t> parseCount(std::string_view text, int base = 10);
// text with the ASCII capitals in lower case, the rest as it is.
std::string lowerAscii(std::string_view text);
// Whether text is a SHA-256 as 64 lower-case hexadecimal characters.
bool isSha256Hex(std::string_view text);

// One argument of a Windows command line, as CommandLineToArgvW reads it back.
std::string winQuote(std::string_view s);

std::string base64Encode(std::string_view bytes);
// Strict standard base64 with required padding; CR and LF are skipped.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace quillhaven
