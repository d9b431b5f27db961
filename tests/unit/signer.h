// An Ed25519 signer for the tests, on OpenSSL directly, so that the
// launcher's check is compared against an independent signer.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "launcher/manifest/signing.h"

namespace quillhaven {

class Signer {
public:
    // A fresh key pair.
    Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
    // The private key in a PEM file; signs nothing (empty signatures) when unreadable.
    explicit Signer(const char* pemFile) : key_(nullptr, EVP_PKEY_free) {
        std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(pemFile, "r"), std::fclose);
        if (file) key_.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    }

    PublicKey publicKey() const {
        PublicKey pub{};
        size_t len = pub.size();
        EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len);
        return pub;
    }

    std::string sign(std::string_view message) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::string sig(64, '\0');
        size_t len = sig.size();
        if (!key_ || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
            EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
            return "";
        return sig;
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace quillhaven
