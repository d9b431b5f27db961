// release: one command from a build folder to an upload folder: the archive,
// the index and the store's new chunks, the signed manifest, and `check` on
// the result. What a failure had added is taken away again, so the folder
// keeps the previous release's manifest, consistent with its files.

#include <cstdio>
#include <map>
#include <utility>

#include "launcher/base/text.h"
#include "launcher/chunks/build_index.h"
#include "launcher/transfer/checksum.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/files.h"
#include "publish/archive_writer.h"
#include "publish/checks.h"
#include "publish/commands.h"
#include "publish/index_checks.h"
#include "publish/indexer.h"
#include "publish/inputs.h"
#include "publish/manifest_text.h"
#include "publish/private_key.h"
#include "publish/release.h"
#include "publish/rollout.h"
#include "publish/usage.h"

namespace quillhaven {

namespace {

// What this run added to the upload folder, removed again unless kept.
class Additions {
public:
    Additions() = default;
    Additions(const Additions&) = delete;
    Additions& operator=(const Additions&) = delete;
    ~Additions() {
        if (kept_) return;
        for (const std::string& path : files_) (void)removeFile(path);
        for (const std::string& chunk : chunks_) (void)removeFile(chunk);
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) (void)removeAll(*it);
    }
    void addFile(std::string path) { files_.push_back(std::move(path)); }
    void addChunk(std::string path) { chunks_.push_back(std::move(path)); }
    void addFolder(std::string path) { folders_.push_back(std::move(path)); }
    // The file at from was renamed to to (nothing to remove when to is empty).
    void renamed(const std::string& from, const std::string& to) {
        std::erase(files_, from);
        if (!to.empty()) files_.push_back(to);
    }
    void keep() { kept_ = true; }

private:
    std::vector<std::string> files_, chunks_, folders_;
    bool kept_ = false;
};

// Makes folder with its parents, noting the ones that were missing.
Result<> makeFolder(const std::string& folder, Additions& added) {
    std::vector<std::string> missing;
    for (std::string f = cleanPath(folder); !fileInfo(f) && f != dirName(f); f = dirName(f)) missing.push_back(f);
    TRY(makeDirs(folder));
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) added.addFolder(*it);
    return {};
}

// A file under a temporary name beside its final one, complete and on disk.
Result<std::string> writeTemp(const std::string& path, std::string_view data, Additions& added) {
    TempFile temp = TRY(createTemp(dirName(path), atomicTempPrefix(baseName(path))));
    added.addFile(temp.path);
    TRY(writeAll(temp.fd.get(), data, temp.path));
    TRY(temp.fd.close(temp.path));
    return temp.path;
}

// Renames a finished temporary file to path. A file already there must hold
// the same bytes (the same build released again): a published file never
// changes under its name, or caches would serve the old one against the new
// manifest. Returns whether the file is new.
Result<bool> place(const std::string& temp, const std::string& path, Additions& added) {
    TRY(changeMode(temp, kFilePermissions));
    if (fileInfo(path, Links::keep)) {
        const std::string had = TRY(sha256File(path));
        if (TRY(sha256File(temp)) != had)
            return fail(path + " exists with other content: a published file never changes under its name "
                               "(release another version)");
        (void)removeFile(temp);
        added.renamed(temp, "");
        return false;
    }
    TRY(syncFile(temp));
    TRY(renameFile(temp, path));
    added.renamed(temp, path);
    return true;
}

// The upload folder must not be inside the build, or the build would take it
// in, nor the build inside the store, which gets new chunks; the private key
// must not be inside the build, which is published whole; and the key is
// not written over.
Result<> checkFolders(const ReleaseRequest& r, const std::string& manifestPath) {
    if (!isDir(r.build)) return fail(r.build + " is not a folder");
    if (TRY(liesWithin(r.keyFile, r.build)))
        return fail("the private key " + r.keyFile + " is inside the build folder " + r.build +
                    ": it would be published with the build");
    if (TRY(liesWithin(r.out, r.build)))
        return fail("the upload folder " + r.out + " is inside the build folder " + r.build);
    const std::string store = joinPath(r.out, "store");
    if (TRY(liesWithin(r.build, store))) return fail("the build folder " + r.build + " is inside the store " + store);
    for (const std::string& output : {manifestPath, manifestPath + ".sig"})
        TRY(refuseOverwritingInput(output, {r.keyFile}));
    return {};
}

// The manifest already in the upload folder, if any.
Result<std::optional<Manifest>> previousManifest(const std::string& path) {
    if (!fileInfo(path, Links::keep)) return std::optional<Manifest>();
    const std::string bytes = TRY(readManifest(path));
    auto m = decodeManifest(bytes);
    if (!m) return fail(Error::wrap(path + ": can't keep its other builds: ", m.error()));
    return std::optional<Manifest>(std::move(*m));
}

struct Made {
    std::string archiveSha256, indexSha256;
    size_t newChunks = 0;
    std::vector<std::string> upload;  // relative to the upload folder, in upload order
};

// The archive, the index and the store's new chunks, from one read of the build.
Result<Made> makeFiles(const ReleaseRequest& r, const std::vector<BuildEntry>& entries, const ReleaseNames& names,
                       Additions& added) {
    const std::string storeDir = joinPath(r.out, "store");
    TRY(makeFolder(storeDir, added));
    const std::string archivePath = joinPath(r.out, names.archive);
    TempFile temp = TRY(createTemp(r.out, atomicTempPrefix(names.archive)));
    added.addFile(temp.path);
    auto archive = TRY(ArchiveWriter::start(temp.fd, r.os == "windows" ? ArchiveKind::zip : ArchiveKind::tarGz,
                                            temp.path));
    StoreAdditions store;
    auto indexed = indexBuild(r.build, entries, storeDir, store, archive.get());
    // Noted before a failure returns, so that its chunks go too.
    for (const std::string& chunk : store.added) added.addChunk(chunk);
    for (const std::string& folder : store.folders) added.addFolder(folder);
    const BuildIndex index = TRY(std::move(indexed));
    TRY(archive->finish());
    TRY(temp.fd.close(temp.path));

    Made made;
    made.newChunks = store.added.size();
    for (const std::string& chunk : store.added)
        made.upload.push_back("store/" + baseName(dirName(chunk)) + "/" + baseName(chunk));
    const std::string indexText = writeIndex(index);
    made.indexSha256 = TRY(sha256Hex(indexText));
    const std::string indexPath = joinPath(r.out, names.index);
    if (TRY(place(TRY(writeTemp(indexPath, indexText, added)), indexPath, added))) made.upload.push_back(names.index);
    made.archiveSha256 = TRY(sha256File(temp.path));
    if (TRY(place(temp.path, archivePath, added))) made.upload.push_back(names.archive);
    return made;
}

// The launcher files, copied into the upload folder under their published
// names (a name already there must hold the same bytes), as the manifest's
// launcher section names them.
Result<std::map<std::string, Build>> placeLaunchers(const ReleaseRequest& r, const std::string& baseUrl,
                                                    Additions& added, std::vector<std::string>& upload) {
    std::map<std::string, Build> files;
    for (const auto& [os, source] : r.launcherFiles) {
        const std::string name = TRY(launcherFileName(r.launcherVersion, os));
        const std::string bytes = TRY(readRegularFile(source, kLauncherFileLimit));
        const std::string path = joinPath(r.out, name);
        if (TRY(place(TRY(writeTemp(path, bytes, added)), path, added))) upload.push_back(name);
        files[os] = Build{.url = baseUrl + name, .sha256 = TRY(sha256Hex(bytes)), .run = "", .index = {}};
    }
    return files;
}

// A version released again, such as an older one brought back: when its
// index is published already and the build makes the same index, the
// archive is kept as it was published, as the build's file times, which the
// archive holds, may have changed since. None when the version is new or its
// content differs (which makeFiles then refuses).
Result<std::optional<Made>> releasedBefore(const ReleaseRequest& r, const std::vector<BuildEntry>& entries,
                                           const ReleaseNames& names, Additions& added) {
    const std::string indexPath = joinPath(r.out, names.index), archivePath = joinPath(r.out, names.archive);
    if (!fileInfo(indexPath, Links::keep) || !fileInfo(archivePath, Links::keep)) return std::optional<Made>();
    const std::string storeDir = joinPath(r.out, "store");
    TRY(makeFolder(storeDir, added));
    StoreAdditions store;
    auto indexed = indexBuild(r.build, entries, storeDir, store);
    for (const std::string& chunk : store.added) added.addChunk(chunk);
    for (const std::string& folder : store.folders) added.addFolder(folder);
    const std::string text = writeIndex(TRY(std::move(indexed)));
    if (TRY(readRegularFile(indexPath, kLargestIndex)) != text) return std::optional<Made>();
    // A store that lost chunks since gets them back.
    Made made{.archiveSha256 = TRY(sha256File(archivePath)), .indexSha256 = TRY(sha256Hex(text)),
              .newChunks = store.added.size()};
    for (const std::string& chunk : store.added)
        made.upload.push_back("store/" + baseName(dirName(chunk)) + "/" + baseName(chunk));
    return std::optional<Made>(std::move(made));
}

int release(const ReleaseRequest& r, const std::string& baseUrl) {
    auto names = releaseNames(r.version, r.os);
    if (!names) return failure(names.error());
    auto key = readPrivateKey(r.keyFile);
    if (!key) return failure(key.error());
    const std::string manifestName = channelManifestName(r);
    const std::string manifestPath = joinPath(r.out, manifestName);
    if (auto ok = checkFolders(r, manifestPath); !ok) return failure(ok.error());
    auto previous = previousManifest(manifestPath);
    if (!previous) return failure(previous.error());
    auto entries = listBuild(r.build);
    if (!entries) return failure(entries.error());

    Additions added;
    if (auto made = makeFolder(r.out, added); !made) return failure(made.error());
    auto before = releasedBefore(r, *entries, *names, added);
    if (!before) return failure(before.error());
    auto made = *before ? Result<Made>(std::move(**before)) : makeFiles(r, *entries, *names, added);
    if (!made) return failure(made.error());
    auto launchers = placeLaunchers(r, baseUrl, added, made->upload);
    if (!launchers) return failure(launchers.error());
    Findings findings;
    std::vector<std::string> dropped;
    Manifest manifest = mergeManifest(*previous, r.version, r.os,
                                      releaseBuild(r, baseUrl, *names, made->archiveSha256, made->indexSha256),
                                      dropped);
    if (r.rollout.empty())
        keepRollout(manifest, *previous);
    else if (auto set = setRollout(manifest, *previous, parsePercent("--rollout", r.rollout).value_or(0)); !set)
        return failure(set.error());
    if (!r.launcherVersion.empty()) mergeLauncher(manifest, r.launcherVersion, *launchers);
    for (const std::string& os : dropped)
        findings.warning(manifestPath, "its " + quote(os) + " build was of version " + quote((*previous)->version) +
                                           ": dropped (release " + quote(r.version) + " for " + quote(os) + " too)");
    auto text = manifestText(manifest);
    if (!text) return failure(text.error());
    auto signature = signatureText(key->get(), *text);
    if (!signature) return failure(signature.error());

    // The checks of `check`, on the files as they will be uploaded.
    auto accepted = checkSignedFolder(findings, publicKeyOf(key->get()), manifestPath, r.out,
                                      SignedManifest{*text, *signature});
    if (!accepted) return failure(accepted.error());
    findings.print();
    if (findings.failed()) return 1;

    // Both written in full before either is renamed, so that a failure
    // leaves the previous pair as it was.
    const std::string sigPath = manifestPath + ".sig";
    auto placed = [&]() -> Result<> {
        const std::string manifestTemp = TRY(writeTemp(manifestPath, *text, added));
        const std::string sigTemp = TRY(writeTemp(sigPath, *signature, added));
        for (const std::string& temp : {manifestTemp, sigTemp}) {
            TRY(changeMode(temp, kFilePermissions));
            TRY(syncFile(temp));
        }
        TRY(renameFile(manifestTemp, manifestPath));
        added.renamed(manifestTemp, "");
        TRY(renameFile(sigTemp, sigPath));
        added.renamed(sigTemp, "");
        return {};
    }();
    if (!placed) return failure(placed.error());
    added.keep();

    std::printf("released %s for %s in %s: %zu new chunks\n", quote(r.version).c_str(), r.os.c_str(),
                r.out.c_str(), made->newChunks);
    std::printf("upload, in this order (the manifest and its signature last, together):\n");
    made->upload.push_back(manifestName);
    made->upload.push_back(manifestName + ".sig");
    for (const std::string& file : made->upload) std::printf("  %s\n", file.c_str());
    return 0;
}

}  // namespace

int releaseCommand(const Args& args) {
    auto request = parseRelease(args);
    if (!request) return usageMistake(request.error().text());
    auto baseUrl = releaseBaseUrl(request->baseUrl);
    if (!baseUrl) return usageMistake(baseUrl.error().text());
    return release(*request, *baseUrl);
}

}  // namespace quillhaven
