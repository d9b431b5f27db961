// check: a publication as every launcher will see it, in a folder before
// upload or on the server afterwards.
#include <cstdio>
#include <memory>
#include <span>
#include <utility>

#include "launcher/base/text.h"
#include "launcher/manifest/channel.h"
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

// Whether a web URL's path ends in a file's name: a server's folder or its
// root would answer with a listing or a page, never a manifest.
bool namesAFile(std::string_view url) {
    url = url.substr(0, url.find_first_of("?#"));
    const size_t path = url.find('/', url.find("//") + 2);
    return path != std::string_view::npos && !url.ends_with("/");
}

// The download's progress line on a terminal only: a pipe or a log file
// gets the status lines alone, without a carriage return in sight.
class CheckProgress : public Console {
public:
    void fraction(int64_t done, int64_t total, Work work) override {
        if (terminal_) Console::fraction(done, total, work);
    }

private:
    bool terminal_ = outputIsTerminal();
};

// Reports the manifest that isn't accepted, naming what a publisher has to fix.
int refused(const Error& e, const std::string& manifest, const std::string& signature) {
    const std::string& text = e.text();
    bool signatureFault = text.starts_with("manifest refused:") || text.starts_with("manifest: no signature");
    Findings out;
    out.error(signatureFault ? signature : manifest, text);
    out.print();
    return 1;
}

// Which of the keys signed the manifest, for the publisher to see that the
// key meant to sign did; said once the publication passed.
void printSigner(std::span<const PublicKey> keys, const SignedManifest& published, const std::string& signature) {
    auto signer = verifyAny(keys, published.bytes, published.signature);
    if (!signer) return;
    const PublicKey& key = keys[*signer];
    std::printf("%s: signed with the key %s\n", signature.c_str(),
                base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())).c_str());
}

int checkFolder(std::span<const PublicKey> keys, const std::string& folder, const std::string& channel) {
    const std::string manifestFile = joinPath(folder, channelManifestUrl("manifest.json", channel));
    const std::string sigFile = manifestFile + ".sig";
    std::string bytes, signature;
    auto accepted = [&]() -> Result<Manifest> {
        auto manifest = readManifest(manifestFile);
        if (!manifest) return fail(manifestUnread(manifest.error()));
        bytes = std::move(*manifest);
        auto sig = readRegularFile(sigFile, kSmallLimit);
        if (!sig) return fail(signatureUnread(sig.error()));
        signature = std::move(*sig);
        return acceptManifest(keys, bytes, signature);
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
    printSigner(keys, {bytes, signature}, sigFile);
    std::printf("%s: ready to upload\n", folder.c_str());
    return 0;
}

// Everything fetched as a launcher fetches it: its client, certificate
// checks, request headers and limits, so that what is checked is what
// players get through every cache on the way.
int checkServer(std::span<const PublicKey> keys, const std::string& url) {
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
        return acceptManifest(keys, bytes, signature);
    }();
    if (!accepted) return refused(accepted.error(), url, sigUrl);
    CheckProgress progress;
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
    printSigner(keys, {bytes, signature}, sigUrl);
    std::printf("%s: launchers get what they should\n", url.c_str());
    return 0;
}

}  // namespace

int checkCommand(const Args& args) {
    Args targets;
    std::string channel(kDefaultChannel);
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--channel" && i + 1 < args.size()) channel = args[++i];
        else if (args[i].starts_with("--channel=")) channel = args[i].substr(10);
        else targets.push_back(args[i]);
    }
    if (targets.size() != 2)
        return usageMistake("check takes two arguments, the public key and the folder or manifest URL");
    if (!isChannelName(channel))
        return usageMistake("--channel " + quote(channel) + ": " + std::string(kChannelNameRule));
    auto keys = parsePublicKeys(targets[0]);
    if (!keys) return usageMistake(keys.error().text());
    if (!isWebURL(targets[1])) return checkFolder(*keys, targets[1], channel);
    if (!namesAFile(targets[1]))
        return usageMistake("check: " + quote(targets[1]) +
                            " names no file: give the manifest's URL, as in https://.../manifest.json");
    return checkServer(*keys, channelManifestUrl(targets[1], channel));
}

}  // namespace quillhaven
