#include "launcher/manifest/signing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "launcher/base/settings.h"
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

bool ed25519Holds(const PublicKey& key, std::string_view message, std::string_view signature) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    // Plain Ed25519: no digest is named, the whole message is signed as is.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::optional<PublicKey> decodeKey(std::string_view text) {
    std::optional<std::string> bytes = base64Decode(text);
    if (!bytes || bytes->size() != PublicKey{}.size()) return std::nullopt;
    PublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

PublicKey mustKey(std::string_view text) {
    std::optional<PublicKey> key = decodeKey(text);
    if (!key) {
        // A broken build: stop before anything else happens, without a log or
        // a window, and with a status apart from the ordinary fatal errors.
        std::fprintf(stderr, "launcher: bad manifestPublicKey: %s is not base64 of 32 bytes\n", quote(text).c_str());
        std::fflush(stderr);
        std::_Exit(2);
    }
    return *key;
}

const PublicKey& manifestPublicKey() {
    static const PublicKey key = mustKey(kManifestKeyText);
    return key;
}

Result<> verify(const PublicKey& key, std::string_view manifest, std::string_view signature) {
    std::string_view text = trimSpace(signature);
    if (text.empty()) return fail("the manifest isn't signed");
    std::optional<std::string> bytes = base64Decode(text);
    if (!bytes || bytes->size() != kSignatureSize) return fail("the manifest's signature is malformed");
    if (!ed25519Holds(key, manifest, *bytes)) return fail("the manifest's signature is wrong");
    return {};
}

}  // namespace quillhaven
