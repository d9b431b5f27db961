/*
 * Reads, encodes and signs with an Ed25519 key through OpenSSL. readPrivateKey hands out an owning
 * Pkey; the other functions borrow the raw pointer and leave freeing it to the owner. Where an
 * OpenSSL failure is reported, sslError adds the reason from the error queue.
 */
#include "publish/private_key.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "launcher/base/text.h"
#include "launcher/manifest/signing.h"
#include "launcher/platform/files.h"

namespace quillhaven {

namespace {

constexpr size_t kKeyFileLimit = 64 * 1024;

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Refuses to ask for a passphrase on the terminal: encrypted keys just fail.
int noPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

// Takes the oldest queued error and clears the rest, so that a later failure isn't reported with a
// stale reason. With an empty queue the error is what alone.
Error sslError(const std::string& what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return Error(what);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return Error(what + ": " + text);
}

PublicKey publicKeyOf(EVP_PKEY* key) {
    PublicKey pub{};
    size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
    return pub;
}

std::string publicKeyText(EVP_PKEY* key) {
    const PublicKey pub = publicKeyOf(key);
    return base64Encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
}

Result<std::string> privateKeyPem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    // Without a cipher this writes unencrypted PKCS#8 ("BEGIN PRIVATE KEY").
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(sslError("can't encode the private key"));
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    // Copied, as data points into memory that bio frees on return.
    return std::string(data, static_cast<size_t>(len));
}

Result<Pkey> readPrivateKey(const std::string& path) {
    std::string pem = TRY(readRegularFile(path, kKeyFileLimit));
    // The BIO reads from pem without copying it, so pem must stay unchanged until the key is
    // parsed.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr, EVP_PKEY_free);
    // A public key given for the private one is an easy slip: say so.
    const bool isPublic =
        !key && (decodeKey(trimSpace(pem)) || pem.find("-----BEGIN PUBLIC KEY-----") != std::string::npos);
    // Wiped only now, since the parse and the public key test both read pem, and before the
    // returns below, so that they all leave it wiped.
    OPENSSL_cleanse(pem.data(), pem.size());
    if (isPublic) {
        // The failed parse left its errors queued, and this path doesn't go through sslError,
        // which would clear them.
        ERR_clear_error();
        return fail(path + " holds a public key: give the private key file that keygen wrote");
    }
    if (!key) return fail(sslError(path + ": not a PEM private key"));
    // Other key types parse as well, but signatureText is written for Ed25519 and its 64-byte
    // signatures.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail(path + ": not an Ed25519 private key");
    return key;
}

Result<std::string> signatureText(EVP_PKEY* key, std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t len = sig.size();
    // Ed25519 does its own hashing, so no digest is named and the whole message is signed in one
    // call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        return fail(sslError("can't sign"));
    sig.resize(len);
    return base64Encode(sig) + "\n";
}

}  // namespace quillhaven
