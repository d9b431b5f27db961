// check: a published folder as every launcher will see it, before upload.
#include <cstdio>
#include <utility>

#include "launcher/manifest/manifest.h"
#include "launcher/platform/files.h"
#include "publish/checks.h"
#include "publish/commands.h"
#include "publish/usage.h"

namespace quillhaven {

int checkCommand(const Args& args) {
    if (args.size() != 2) return usageMistake("check takes two arguments, the public key and the folder");
    auto key = parsePublicKey(args[0]);
    if (!key) return usageMistake(kBadPublicKey);
    const std::string& folder = args[1];
    const std::string manifestFile = joinPath(folder, "manifest.json");
    const std::string sigFile = manifestFile + ".sig";

    Findings out;
    std::string bytes, signature;
    auto accepted = [&]() -> Result<Manifest> {
        auto manifest = readManifest(manifestFile);
        if (!manifest) return fail(manifestUnread(manifest.error()));
        bytes = std::move(*manifest);
        auto sig = readRegularFile(sigFile, kSmallLimit);
        if (!sig) return fail(signatureUnread(sig.error()));
        signature = std::move(*sig);
        return acceptManifest(*key, bytes, signature);
    }();
    if (!accepted) {
        const std::string& text = accepted.error().text();
        // Name the file a publisher has to fix.
        bool signatureFault = text.starts_with("manifest refused:") || text.starts_with("manifest: no signature");
        out.error(signatureFault ? sigFile : manifestFile, text);
        out.print();
        return 1;
    }
    checkManifest(
        out, manifestFile, *accepted,
        [&](const std::string&, const std::string&, const std::string& name) { return joinPath(folder, name); },
        SignedManifest{bytes, signature});
    out.print();
    if (out.failed()) return 1;
    std::printf("%s: ready to upload\n", folder.c_str());
    return 0;
}

}  // namespace quillhaven
