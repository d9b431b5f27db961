// The built-in publisher key and the manifest's signature check.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/base/error.h"

namespace quillhaven {

using PublicKey = std::array<unsigned char, 32>;

// Base64 of exactly 32 bytes, else none.
std::optional<PublicKey> decodeKey(std::string_view text);

// Decodes the built-in key text. A key that is not base64 of exactly 32 bytes
// is a broken build: it reports "launcher: bad manifestPublicKey" on standard
// error and exits with status 2.
PublicKey mustKey(std::string_view text);

// The built-in key, decoded once before main runs.
const PublicKey& manifestPublicKey();

// Checks the signature file's text against the manifest's exact bytes.
Result<> verify(const PublicKey& key, std::string_view manifest, std::string_view signature);

}  // namespace quillhaven
