/*
 * Decides whether a manifest was signed by one of the built-in keys. The key text is split at
 * commas and each item decoded from base64 to 32 raw bytes; the list is built once and then handed
 * out by reference. A check trims and decodes the signature text a single time, then tries the
 * keys in order with OpenSSL until one accepts the manifest's bytes.
 */
#include "launcher/manifest/signing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "launcher/base/settings.h"
#include "launcher/base/settings_record.h"
#include "launcher/base/text.h"

namespace quillhaven {

namespace {

constexpr size_t kSignatureSize = 64;

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A key OpenSSL refuses or a failed allocation counts as not holding, so verifyAny moves on to the
// next key.
bool ed25519Holds(const PublicKey& key, std::string_view message, std::string_view signature) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    // Plain Ed25519: no digest is named, the whole message is signed as is.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means the signature holds. Errors may come back as negative values, so a plain
    // non-zero test would accept them.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::optional<PublicKey> decodeKey(std::string_view text) {
    std::optional<std::string> bytes = base64Decode(text);
    // Checked before the copy, since std::copy knows nothing of key's 32 bytes of room.
    if (!bytes || bytes->size() != PublicKey{}.size()) return std::nullopt;
    PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

Result<std::vector<PublicKey>> decodeKeyList(std::string_view text) {
    std::vector<PublicKey> keys;
    for (size_t start = 0;;) {
        // Without a further comma, find gives npos and min turns it into the text's end. "A,"
        // still yields an empty second item, which decodeKey refuses, as it does an empty text.
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view item = text.substr(start, comma - start);
        if (keys.size() == kMostManifestKeys) return fail("more than " + std::to_string(kMostManifestKeys) + " keys");
        std::optional<PublicKey> key = decodeKey(item);
        if (!key) return fail(quote(item) + " is not base64 of 32 bytes");
        // A key listed twice is a slip that would hide a missing backup.
        if (std::find(keys.begin(), keys.end(), *key) != keys.end()) return fail(quote(item) + " is listed twice");
        keys.push_back(*key);
        if (comma == text.size()) return keys;
        start = comma + 1;
    }
}

std::vector<PublicKey> mustKeys(std::string_view text) {
    auto keys = decodeKeyList(text);
    if (!keys) {
        // A broken build: stop before anything else happens, without a log or
        // a window, and with a status apart from the ordinary fatal errors.
        std::fprintf(stderr, "launcher: bad manifestPublicKey: %s\n", keys.error().text().c_str());
        std::fflush(stderr);
        // _Exit runs no destructors or exit handlers and need not flush streams, hence the fflush
        // before it.
        std::_Exit(2);
    }
    return std::move(*keys);
}

const std::vector<PublicKey>& manifestPublicKeys() {
    // The first call decodes the list, and ends the process if it is bad.
    static const std::vector<PublicKey> keys = mustKeys(kManifestKeyText);
    return keys;
}

Result<> verify(const PublicKey& key, std::string_view manifest, std::string_view signature) {
    TRY(verifyAny({&key, 1}, manifest, signature));
    return {};
}

Result<size_t> verifyAny(std::span<const PublicKey> keys, std::string_view manifest, std::string_view signature) {
    std::string_view text = trimSpace(signature);
    if (text.empty()) return fail("the manifest isn't signed");
    std::optional<std::string> bytes = base64Decode(text);
    if (!bytes || bytes->size() != kSignatureSize) return fail("the manifest's signature is malformed");
    for (size_t i = 0; i < keys.size(); ++i)
        if (ed25519Holds(keys[i], manifest, *bytes)) return i;
    return fail("the manifest's signature is wrong");
}

}  // namespace quillhaven
