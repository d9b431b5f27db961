// rollout: changes the share of installs that a staged rollout reaches,
// and signs the upload folder's manifest again.
#include <cstdio>
#include <utility>

#include "launcher/manifest/manifest.h"
#include "launcher/platform/files.h"
#include "publish/checks.h"
#include "publish/commands.h"
#include "publish/index_checks.h"
#include "publish/inputs.h"
#include "publish/manifest_text.h"
#include "publish/private_key.h"
#include "publish/rollout.h"
#include "publish/usage.h"

namespace quillhaven {

namespace {

// Held as text, so that an empty string can mean "not given"; parseRollout lets no request through
// with an empty field.
struct RolloutRequest {
    std::string folder, percent, keyFile;
};

Result<RolloutRequest> parseRollout(const Args& args) {
    RolloutRequest r;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i], value;
        if (!option.starts_with("-")) {
            if (!r.folder.empty()) return fail("rollout: one upload folder only");
            r.folder = option;
            continue;
        }
        // Splits at the first "=", so --percent=25 gives 25 and --key=a=b gives a=b.
        if (size_t eq = option.find('='); option.starts_with("--") && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option.resize(eq);
        } else if (i + 1 < args.size()) {
            // Takes the next argument whatever it looks like: in "--percent -5" the value is -5,
            // which the range check then refuses.
            value = args[++i];
        } else {
            return fail(option + " needs a value");
        }
        std::string* field = option == "--percent" ? &r.percent : option == "--key" ? &r.keyFile : nullptr;
        if (!field) return fail("rollout: unknown option " + quote(option));
        if (!field->empty()) return fail(option + " given twice");
        *field = value;
    }
    // An empty value, as in "--percent=", leaves its field empty and is reported here as missing.
    if (r.folder.empty() || r.percent.empty() || r.keyFile.empty())
        return fail("rollout needs an upload folder, --percent and --key");
    // Parsed here only to check it, so that a bad number ends as a usage mistake with status 2;
    // rollout parses it again for its value.
    TRY(parsePercent("--percent", r.percent));
    return r;
}

// Removes the temporary files it holds on every way out.
struct Temps {
    std::vector<std::string> paths;
    ~Temps() {
        for (const std::string& path : paths) (void)removeFile(path);
    }
};

// Both files written in full and flushed before either is renamed, so that
// a failure leaves the previous pair as it was.
Result<> placeSignedPair(const std::string& manifestPath, std::string_view text, std::string_view signature) {
    const std::string sigPath = manifestPath + ".sig";
    Temps temps;
    for (const auto& [path, data] : {std::pair{manifestPath, text}, std::pair{sigPath, signature}}) {
        // Made in the target's own folder, because a rename can't cross file systems.
        TempFile temp = TRY(createTemp(dirName(path), atomicTempPrefix(baseName(path))));
        // Listed before the first write, so that a failed write, close or sync still removes the
        // file.
        temps.paths.push_back(temp.path);
        TRY(writeAll(temp.fd.get(), data, temp.path));
        TRY(temp.fd.close(temp.path));
        TRY(changeMode(temp.path, kFilePermissions));
        TRY(syncFile(temp.path));
    }
    for (const std::string& path : {manifestPath, sigPath}) {
        TRY(renameFile(temps.paths.front(), path));
        // A renamed file leaves the list, so the destructor removes only what wasn't placed. The
        // front is then the signature's file: both loops must go through the manifest and the
        // signature in the same order.
        temps.paths.erase(temps.paths.begin());
    }
    return {};
}

std::string reachText(const Manifest& m) {
    if (!m.rollout) return quote(m.version) + " reaches every install";
    // A manifest with a rollout must have its percent set by now, as it is read without a test.
    return quote(m.version) + " reaches " + std::to_string(int(*m.rollout->percent)) + "% of installs, " +
           quote(m.rollout->previous.version) + " the others";
}

// Returns the exit status. Placing the pair comes last: the steps before it change the manifest in
// memory, so an early return leaves the folder's pair in place.
int rollout(const RolloutRequest& r) {
    // The fallback is never taken, since parseRollout has accepted the same text.
    const int percent = parsePercent("--percent", r.percent).value_or(0);
    const std::string manifestPath = joinPath(r.folder, "manifest.json");
    // Comes before the key is read: a key file that is also one of the two outputs would be
    // replaced by it.
    if (auto ok = refuseOverwritingInput(manifestPath + ".sig", {r.keyFile}); !ok) return failure(ok.error());
    if (auto ok = refuseOverwritingInput(manifestPath, {r.keyFile}); !ok) return failure(ok.error());
    auto key = readPrivateKey(r.keyFile);
    if (!key) return failure(key.error());
    auto bytes = readManifest(manifestPath);
    if (!bytes) return failure(bytes.error());
    auto manifest = acceptContent(*bytes);
    if (!manifest) return failure(Error::wrap(manifestPath + ": ", manifest.error()));
    if (!manifest->rollout)
        return failure(Error(manifestPath + " ships " + quote(manifest->version) +
                             " to every install: release a new version with --rollout to roll it out"));
    manifest->rollout->percent = percent;
    // At 0 the rollout stays, still naming the previous version. At 100 it goes, and a later run
    // on this folder stops at the test above.
    if (percent == 100) manifest->rollout.reset();

    auto text = manifestText(*manifest);
    if (!text) return failure(text.error());
    auto signature = signatureText(key->get(), *text);
    if (!signature) return failure(signature.error());
    Findings findings;
    // Gets the new text and signature from memory, since the folder still holds the old pair at
    // this point.
    auto accepted = checkSignedFolder(findings, publicKeyOf(key->get()), manifestPath, r.folder,
                                      SignedManifest{*text, *signature});
    if (!accepted) return failure(accepted.error());
    findings.print();
    // A manifest can come back accepted while the findings hold a failure, so both are tested
    // before anything is placed.
    if (findings.failed()) return 1;
    if (auto placed = placeSignedPair(manifestPath, *text, *signature); !placed) return failure(placed.error());

    std::printf("%s: %s\n", manifestPath.c_str(), reachText(*accepted).c_str());
    std::printf("upload, together:\n  manifest.json\n  manifest.json.sig\n");
    return 0;
}

}  // namespace

int rolloutCommand(const Args& args) {
    auto request = parseRollout(args);
    if (!request) return usageMistake(request.error().text());
    return rollout(*request);
}

}  // namespace quillhaven
