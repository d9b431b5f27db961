// keygen, pubkey, sign and verify: the publisher's side of the manifest signature.
#include <openssl/crypto.h>

#include <cstdio>
#include <system_error>

#include "launcher/base/text.h"
#include "launcher/manifest/manifest.h"
#include "launcher/manifest/signing.h"
#include "launcher/platform/files.h"
#include "publish/commands.h"
#include "publish/inputs.h"
#include "publish/private_key.h"
#include "publish/usage.h"

namespace quillhaven {

namespace {

// Serves the game builds and the launcher's files alike. The values are the manifest's own text,
// so each is quoted before it reaches the terminal.
void printBuilds(const std::map<std::string, Build>& files) {
    for (const auto& [os, build] : files) {
        std::printf("  %s: url %s sha256 %s", quote(os).c_str(), quote(build.url).c_str(),
                    quote(build.sha256).c_str());
        if (!build.run.empty()) std::printf(" run %s", quote(build.run).c_str());
        std::printf("\n");
        if (build.index)
            std::printf("    index: url %s sha256 %s store %s\n", quote(build.index->url).c_str(),
                        quote(build.index->sha256).c_str(), quote(build.index->store).c_str());
    }
}

}  // namespace

// Returns the bytes unparsed, because signing and verifying work on exactly what the file holds.
// Only the size limit gets its own wording; other errors go to the caller as they are.
Result<std::string> readManifest(const std::string& path) {
    auto bytes = readRegularFile(path, kSmallLimit);
    if (!bytes && bytes.error().is(std::errc::file_too_large))
        return fail(path + " is larger than 1 MiB, which launchers refuse");
    return bytes;
}

Result<std::vector<PublicKey>> parsePublicKeys(std::string_view text) {
    // Space around the text is dropped, so a key pasted with its newline still decodes. The 44
    // characters in the message follow from base64: 32 bytes make 11 groups of up to three, at 4
    // characters each.
    auto keys = decodeKeyList(trimSpace(text));
    if (!keys)
        return fail("the public key must be base64 of 32 bytes (44 characters), or several separated by commas (" +
                    keys.error().text() + ")");
    return keys;
}

int keygenCommand(const Args& args) {
    if (args.size() != 1) return usageMistake("keygen takes one argument, the private key file");
    // An option mistyped as a file name would become a file holding a secret.
    if (args[0].starts_with("-"))
        return usageMistake("the private key file's name must not start with \"-\" (write ./" + args[0] + ")");
    // Pkey frees the key on every return below. The two nulls choose OpenSSL's default library
    // context and properties.
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    if (!key) return failure(sslError("can't make a key pair"));
    auto pem = privateKeyPem(key.get());
    if (!pem) return failure(pem.error());
    // A folder made for a secret is as private as the secret.
    if (auto made = makeDirs(dirName(args[0]), kPrivateFolderPermissions); !made) return failure(made.error());
    // Created new, so an existing key is never overwritten, and readable by
    // its owner only.
    auto written = writeWholeFile(args[0], *pem, kPrivateFilePermissions, Existing::refuse);
    // Wiped before the write's result is looked at, so the early returns below don't skip it.
    // Unlike a plain memset, OPENSSL_cleanse isn't optimised away.
    OPENSSL_cleanse(pem->data(), pem->size());
    if (!written && written.error().is(std::errc::file_exists))
        return failure(Error(args[0] + " exists: keygen never writes over a file, so name a new one"));
    if (!written) return failure(written.error());
    // Printed only once the private key is on disk, so no public key is handed out whose other
    // half was never saved.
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
    // The signature's name is derived, not given, so it can collide unnoticed: with the manifest
    // m.json, a private key kept in m.json.sig would be replaced by the signature. A signature
    // from an earlier run is no input and may be overwritten.
    if (auto safe = refuseOverwritingInput(sigPath, {args[0], args[1]}); !safe) return failure(safe.error());
    // Signs the bytes already held in memory, the same ones acceptContent passed, so a change to
    // the file in between can't get signed unchecked.
    auto sig = signatureText(key->get(), *manifest);
    if (!sig) return failure(sig.error());
    if (auto ok = writeFileAtomic(sigPath, *sig, kFilePermissions); !ok) return failure(ok.error());
    std::printf("wrote %s\n", sigPath.c_str());
    return 0;
}

int pubkeyCommand(const Args& args) {
    if (args.size() != 1) return usageMistake("pubkey takes one argument, the private key file");
    auto key = readPrivateKey(args[0]);
    if (!key) return failure(key.error());
    // Derived from the private key by the same call keygen prints with, so a lost public key can
    // be had again.
    std::printf("%s\n", publicKeyText(key->get()).c_str());
    return 0;
}

int verifyCommand(const Args& args) {
    if (args.size() != 2) return usageMistake("verify takes two arguments, the public key and the manifest");
    auto keys = parsePublicKeys(args[0]);
    // A bad key is a usage mistake because it is itself an argument; trouble with the files named
    // is a failure.
    if (!keys) return usageMistake(keys.error().text());

    auto manifest = readManifest(args[1]);
    if (!manifest) return failure(manifestUnread(manifest.error()));
    auto signature = readRegularFile(args[1] + ".sig", kSmallLimit);
    if (!signature) return failure(signatureUnread(signature.error()));
    // Nothing of the manifest is printed before this succeeds, so the listing below describes
    // accepted content only.
    auto accepted = acceptManifest(*keys, *manifest, *signature);
    if (!accepted) return failure(accepted.error());

    std::printf("manifest accepted\nversion %s\n", quote(accepted->version).c_str());
    std::printf("files:\n");
    printBuilds(accepted->files);
    // The launcher section is optional, and a manifest without it simply ends after the game
    // builds.
    if (accepted->launcher) {
        std::printf("launcher version %s\n", quote(accepted->launcher->version).c_str());
        printBuilds(accepted->launcher->files);
    }
    return 0;
}

}  // namespace quillhaven
