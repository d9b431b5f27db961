// The built-in publisher keys and the manifest's signature check.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"

namespace quillhaven {

using PublicKey = std::array<unsigned char, 32>;

// Base64 of exactly 32 bytes, else none.
std::optional<PublicKey> decodeKey(std::string_view text);

// A key list as QUILLHAVEN_MANIFEST_KEY gives it: base64 keys separated by
// commas, at least one and at most kMostManifestKeys. Errors:
// "<key> is not base64 of 32 bytes", "more than 8 keys",
// "<key> is listed twice".
Result<std::vector<PublicKey>> decodeKeyList(std::string_view text);

// Decodes the built-in key list. A list decodeKeyList refuses is a broken
// build: it reports "launcher: bad manifestPublicKey: <why>" on standard
// error and exits with status 2.
std::vector<PublicKey> mustKeys(std::string_view text);

// The built-in keys, decoded once before main runs.
const std::vector<PublicKey>& manifestPublicKeys();

// Checks the signature file's text against the manifest's exact bytes.
Result<> verify(const PublicKey& key, std::string_view manifest, std::string_view signature);

// The same with several trusted keys, any of which may have signed: which
// one did, as its place in keys. The errors are verify's.
Result<size_t> verifyAny(std::span<const PublicKey> keys, std::string_view manifest, std::string_view signature);

}  // namespace quillhaven
