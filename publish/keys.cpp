// keygen, pubkey, sign and verify: the publisher's side of the manifest signature.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>

#include "launcher/base/text.h"
#include "launcher/manifest/manifest.h"
#include "launcher/manifest/signing.h"
#include "launcher/platform/files.h"
#include "publish/commands.h"
#include "publish/inputs.h"
#include "publish/usage.h"

namespace quillhaven {

namespace {

constexpr size_t kKeyFileLimit = 64 * 1024;

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The reason OpenSSL gives for the failure it just had.
Error sslError(const std::string& what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code) return Error(what);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return Error(what + ": " + text);
}

std::string publicKeyText(EVP_PKEY* key) {
    PublicKey pub{};
    size_t len = pub.size();
    EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
    return base64Encode(std::string_view(reinterpret_cast<const char*>(pub.data()), len));
}

Result<std::string> privateKeyPem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    // Without a cipher this writes unencrypted PKCS#8 ("BEGIN PRIVATE KEY").
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(sslError("can't encode the private key"));
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

// Refuses to ask for a passphrase on the terminal: encrypted keys just fail.
int noPassphrase(char*, int, int, void*) { return -1; }

Result<Pkey> readPrivateKey(const std::string& path) {
    std::string pem = TRY(readRegularFile(path, kKeyFileLimit));
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr, EVP_PKEY_free);
    if (!key) return fail(sslError(path + ": not a PEM private key"));
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail(path + ": not an Ed25519 private key");
    return key;
}

Result<std::string> signBytes(EVP_PKEY* key, std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string sig(64, '\0');
    size_t len = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        return fail(sslError("can't sign"));
    sig.resize(len);
    return sig;
}

void printBuilds(const std::map<std::string, Build>& files) {
    for (const auto& [os, build] : files) {
        std::printf("  %s: url %s sha256 %s", quote(os).c_str(), quote(build.url).c_str(),
                    quote(build.sha256).c_str());
        if (!build.run.empty()) std::printf(" run %s", quote(build.run).c_str());
        std::printf("\n");
    }
}

}  // namespace

Result<std::string> readManifest(const std::string& path) {
    auto bytes = readRegularFile(path, kSmallLimit);
    if (!bytes && bytes.error().is(std::errc::file_too_large))
        return fail(path + " is larger than 1 MiB, which launchers refuse");
    return bytes;
}

std::optional<PublicKey> parsePublicKey(std::string_view text) { return decodeKey(trimSpace(text)); }

int keygenCommand(const Args& args) {
    if (args.size() != 1) return usageMistake("keygen takes one argument, the private key file");
    // An option mistyped as a file name would become a file holding a secret.
    if (args[0].starts_with("-"))
        return usageMistake("the private key file's name must not start with \"-\" (write ./" + args[0] + ")");
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    if (!key) return failure(sslError("can't make a key pair"));
    auto pem = privateKeyPem(key.get());
    if (!pem) return failure(pem.error());
    // A folder made for a secret is as private as the secret.
    if (auto made = makeDirs(dirName(args[0]), 0700); !made) return failure(made.error());
    // Created new, so an existing key is never overwritten, and readable by
    // its owner only.
    auto written = writeWholeFile(args[0], *pem, 0600, Existing::refuse);
    OPENSSL_cleanse(pem->data(), pem->size());
    if (!written) return failure(written.error());
    std::printf("%s\n", publicKeyText(key.get()).c_str());
    return 0;
}

int signCommand(const Args& args) {
    if (args.size() != 2) return usageMistake("sign takes two arguments, the private key file and the manifest");
    auto key = readPrivateKey(args[0]);
    if (!key) return failure(key.error());
    auto manifest = readManifest(args[1]);
    if (!manifest) return failure(manifest.error());
    // A signature on a manifest launchers refuse would only hide the mistake.
    if (auto accepted = acceptContent(*manifest); !accepted)
        return failure(Error::wrap("won't sign " + args[1] + ", launchers would refuse it: ", accepted.error()));
    std::string sigPath = args[1] + ".sig";
    if (auto safe = refuseOverwritingInput(sigPath, {args[0], args[1]}); !safe) return failure(safe.error());
    auto sig = signBytes(key->get(), *manifest);
    if (!sig) return failure(sig.error());
    if (auto ok = writeFileAtomic(sigPath, base64Encode(*sig) + "\n", 0644); !ok) return failure(ok.error());
    std::printf("wrote %s\n", sigPath.c_str());
    return 0;
}

int pubkeyCommand(const Args& args) {
    if (args.size() != 1) return usageMistake("pubkey takes one argument, the private key file");
    auto key = readPrivateKey(args[0]);
    if (!key) return failure(key.error());
    std::printf("%s\n", publicKeyText(key->get()).c_str());
    return 0;
}

int verifyCommand(const Args& args) {
    if (args.size() != 2) return usageMistake("verify takes two arguments, the public key and the manifest");
    auto key = parsePublicKey(args[0]);
    if (!key) return usageMistake(kBadPublicKey);

    auto manifest = readManifest(args[1]);
    if (!manifest) return failure(manifestUnread(manifest.error()));
    auto signature = readRegularFile(args[1] + ".sig", kSmallLimit);
    if (!signature) return failure(signatureUnread(signature.error()));
    auto accepted = acceptManifest(*key, *manifest, *signature);
    if (!accepted) return failure(accepted.error());

    std::printf("manifest accepted\nversion %s\n", quote(accepted->version).c_str());
    std::printf("files:\n");
    printBuilds(accepted->files);
    if (accepted->launcher) {
        std::printf("launcher version %s\n", quote(accepted->launcher->version).c_str());
        printBuilds(accepted->launcher->files);
    }
    return 0;
}

}  // namespace quillhaven
