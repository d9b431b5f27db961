// check: a publication as every launcher will see it, in a folder before
// upload or on the server afterwards.
#include <cstdio>
#include <memory>
#include <utility>

#include "launcher/base/text.h"
#include "launcher/transfer/download.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/files.h"
#include "launcher/platform/system.h"
#include "launcher/ui/ui.h"
#include "publish/checks.h"
#include "publish/commands.h"
#include "publish/index_checks.h"
#include "publish/usage.h"

namespace quillhaven {

namespace {

// The schemes a launcher follows, in any case, as it takes its manifest URL.
bool isWebURL(std::string_view s) {
    for (std::string_view scheme : {"http://", "https://"})
        if (s.size() > scheme.size() && equalFold(s.substr(0, scheme.size()), scheme)) return true;
    return false;
}

// Reports the manifest that isn't accepted, naming what a publisher has to fix.
int refused(const Error& e, const std::string& manifest, const std::string& signature) {
    const std::string& text = e.text();
    bool signatureFault = text.starts_with("manifest refused:") || text.starts_with("manifest: no signature");
    Findings out;
    out.error(signatureFault ? signature : manifest, text);
    out.print();
    return 1;
}

int checkFolder(const PublicKey& key, const std::string& folder) {
    const std::string manifestFile = joinPath(folder, "manifest.json");
    const std::string sigFile = manifestFile + ".sig";
    std::string bytes, signature;
    auto accepted = [&]() -> Result<Manifest> {
        auto manifest = readManifest(manifestFile);
        if (!manifest) return fail(manifestUnread(manifest.error()));
        bytes = std::move(*manifest);
        auto sig = readRegularFile(sigFile, kSmallLimit);
        if (!sig) return fail(signatureUnread(sig.error()));
        signature = std::move(*sig);
        return acceptManifest(key, bytes, signature);
    }();
    if (!accepted) return refused(accepted.error(), manifestFile, sigFile);
    const FolderChunks chunks(folder);
    Findings out;
    checkManifest(
        out, manifestFile, *accepted,
        [&](Findings& found, const std::string& section, const std::string& os, const Build&, const std::string& name) {
            return onDisk(found, joinPath(folder, name), section, os);
        },
        &chunks, SignedManifest{bytes, signature});
    out.print();
    if (out.failed()) return 1;
    std::printf("%s: ready to upload\n", folder.c_str());
    return 0;
}

// Everything fetched as a launcher fetches it: its client, certificate
// checks, request headers and limits, so that what is checked is what
// players get through every cache on the way.
int checkServer(const PublicKey& key, const std::string& url) {
    OsSystem sys;
    const HttpClient& client = sys.http();
    const std::string sigUrl = url + ".sig";
    std::string bytes, signature;
    auto accepted = [&]() -> Result<Manifest> {
        auto manifest = fetchSmall(client, url);
        if (!manifest) return fail(manifestUnread(manifest.error()));
        bytes = std::move(*manifest);
        auto sig = fetchSmall(client, sigUrl);
        if (!sig) return fail(signatureUnread(sig.error()));
        signature = std::move(*sig);
        return acceptManifest(key, bytes, signature);
    }();
    if (!accepted) return refused(accepted.error(), url, sigUrl);
    Console progress;
    const ServerChunks chunks(client);
    Findings out;
    checkManifest(
        out, url, *accepted,
        [&](Findings& found, const std::string&, const std::string&, const Build& build,
            const std::string&) -> PublishedFile {
            auto folder = ScratchDir::make();
            if (!folder) {
                found.error(build.url, "can't fetch it: " + folder.error().text());
                return {};
            }
            progress.status("fetching " + build.url);
            auto file = download(client, build.url, folder->path, progress);
            if (!file) {
                found.error(build.url, file.error().text());
                return {};
            }
            return {*file, build.url, std::make_shared<ScratchDir>(std::move(*folder))};
        },
        &chunks, SignedManifest{bytes, signature});
    out.print();
    if (out.failed()) return 1;
    std::printf("%s: launchers get what they should\n", url.c_str());
    return 0;
}

}  // namespace

int checkCommand(const Args& args) {
    if (args.size() != 2)
        return usageMistake("check takes two arguments, the public key and the folder or manifest URL");
    auto key = parsePublicKey(args[0]);
    if (!key) return usageMistake(kBadPublicKey);
    return isWebURL(args[1]) ? checkServer(*key, args[1]) : checkFolder(*key, args[1]);
}

}  // namespace quillhaven
