// The publisher's Ed25519 private key: made, read from its PEM file, and
// signing manifests.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "launcher/base/error.h"
#include "launcher/manifest/signing.h"

namespace quillhaven {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The error with the reason OpenSSL gives for the failure it just had.
Error sslError(const std::string& what);

// The key in a PEM file (unencrypted PKCS#8); anything else, an encrypted
// key among them, fails naming the file.
Result<Pkey> readPrivateKey(const std::string& path);
// The key as unencrypted PKCS#8 PEM.
Result<std::string> privateKeyPem(EVP_PKEY* key);

PublicKey publicKeyOf(EVP_PKEY* key);
// The public half as the base64 text launchers are built with.
std::string publicKeyText(EVP_PKEY* key);

// The signature file's text for message: base64 and a line break.
Result<std::string> signatureText(EVP_PKEY* key, std::string_view message);

}  // namespace quillhaven
