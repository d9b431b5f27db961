/*
 * Walks a parsed manifest and the files it names, and gathers what would fail in launchers instead
 * of stopping at the first mistake. checkManifest drives the work: for an entry it checks the OS
 * key and URL, asks the source callback for a local copy, compares the hash if the manifest is
 * published, and only then looks inside the file. All steps write to the one Findings object
 * handed along. A helper that gives back an empty name or path has already recorded why, so its
 * caller just moves on. Once the walk is done, print() shows the list and failed() decides the
 * outcome.
 */
#include "publish/checks.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include "launcher/base/settings_record.h"
#include "launcher/base/text.h"
#include "launcher/chunks/build_index.h"
#include "launcher/transfer/checksum.h"
#include "launcher/install/executable.h"
#include "launcher/archive/extract.h"
#include "launcher/install/install.h"
#include "launcher/archive/unpack.h"
#include "launcher/manifest/signing.h"
#include "launcher/platform/files.h"
#include "publish/index_checks.h"
#include "publish/inputs.h"
#include "publish/scratch_dir.h"

namespace quillhaven {

namespace {

// Letters folded, white space anywhere dropped.
std::string looseName(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        // len is the number of bytes the character took, so a multi-byte one is folded as a whole.
        // "linux " and "li nux" both come out as "linux".
        size_t len = 0;
        char32_t r = decodeRune(s.substr(i), &len);
        if (!isUnicodeSpace(r)) appendUtf8(out, foldRune(r));
        i += len;
    }
    return out;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

// Whether the unpacked entry at rel will start: present, a file, and (where
// the system asks for it) executable.
void checkExecutable(Findings& out, const std::string& archive, const std::string& root, const std::string& rel,
                     const std::string& why, bool needsExecBit, bool fromZip) {
    // rel comes from the manifest and may hold "..", so it is resolved against root first. A path
    // that leaves the build is reported without a look at the disk.
    auto path = inside(root, rel);
    if (!path) {
        out.error(archive, "the executable " + quote(rel) + why + " leads outside the build");
        return;
    }
    auto info = fileInfo(*path);
    if (!info || info->kind == FileKind::folder) {
        out.error(archive, "has no executable " + quote(rel) + why);
        return;
    }
    if (needsExecBit && !info->executable)
        out.error(archive, quote(rel) + why + " is not executable once unpacked" +
                               (fromZip ? " (a zip made on Windows keeps no execute bits: zip it on Linux or macOS)"
                                        : ""));
}

}  // namespace

// failed() reads errors_ and not the list, so an error has to be added through here to fail the
// publication. A warning leaves the count alone.
void Findings::error(const std::string& file, const std::string& text) {
    list_.push_back({true, file, text});
    ++errors_;
}

void Findings::warning(const std::string& file, const std::string& text) { list_.push_back({false, file, text}); }

void Findings::print() const {
    for (const Finding& f : list_)
        std::fprintf(stderr, "%s: %s%s\n", f.file.c_str(), f.error ? "" : "warning: ", f.text.c_str());
}

namespace {

void checkVersion(Findings& out, const std::string& file, const std::string& version) {
    if (auto named = checkVersionName(version); !named)
        out.error(file, "version " + quote(version) + " " + named.error().text());
}

// A near miss such as "linux " is an error, as the publisher plainly meant a system that would
// then get no build. A key unlike both, such as "macos", harms no launcher and gets a warning.
void checkOsKey(Findings& out, const std::string& file, const std::string& section, const std::string& os) {
    if (os == "linux" || os == "windows") return;
    for (std::string_view known : {"linux", "windows"}) {
        if (looseName(os) == known) {
            out.error(file, "OS key " + quote(os) + " (" + section + ") is not " + quote(known) +
                                ": launchers compare it exactly and would find no build");
            return;
        }
    }
    out.warning(file, "OS key " + quote(os) + " (" + section +
                          ") is neither \"linux\" nor \"windows\": no launcher uses it");
}

// Gives the file name the URL ends in, or an empty string once the error is recorded. The name may
// be joined to a folder on this machine, which is why "." and ".." don't count as names.
std::string checkUrl(Findings& out, const std::string& file, const std::string& section, const std::string& os,
                     const std::string& url) {
    const std::string where = section + " " + quote(os) + ": url " + quote(url);
    size_t rest = 0;
    if (startsWithNoCase(url, "https://"))
        rest = 8;
    else if (startsWithNoCase(url, "http://"))
        rest = 7;
    else {
        out.error(file, where + " is not http or https");
        return "";
    }
    std::string_view path(url);
    path = path.substr(rest, path.find_first_of("?#", rest) - rest);
    // With no slash after the host there is no path, and the host itself must not pass for a file
    // name. A URL ending in a slash gives an empty name as well.
    size_t slash = path.find('/');
    std::string name = slash == std::string_view::npos ? "" : std::string(path.substr(path.rfind('/') + 1));
    if (name.empty() || name == "." || name == "..") {
        out.error(file, where + " names no file");
        return "";
    }
    return name;
}

void checkGameArchive(Findings& out, const std::string& os, const Build& build, const PublishedFile& file) {
    const std::string& archive = file.name;
    auto scratch = ScratchDir::make();
    if (!scratch) {
        out.error(archive, "can't unpack to check it: " + scratch.error().text());
        return;
    }
    const std::string root = joinPath(scratch->path, "build");
    auto unpacked = unpack(file.path, build.url, root);
    if (!unpacked) {
        out.error(archive, "doesn't unpack as a launcher unpacks it: " + unpacked.error().text());
        return;
    }
    for (const SkippedLink& link : *unpacked) out.warning(archive, "a launcher skips " + describe(link));
    // Windows has no execute bits to look for. Any other OS key, even an unknown one, needs them.
    const bool execBits = os != "windows";
    const bool zip = build.url.ends_with(".zip");
    // An empty run stands for the default name. The message then leaves out "the run path", since
    // the manifest gives none to correct.
    const std::string run = build.run.empty() ? std::string(kDefaultRunName) : build.run;
    checkExecutable(out, archive, root, run, build.run.empty() ? "" : " (the run path)", execBits, zip);
    // The launcher joins and cleans the path, so "./Quillhaven.x86_64" is the default too.
    if (cleanPath(run) == kDefaultRunName) return;
    // A build whose run is, say, "bin/game" needs two working executables: that one, and one under
    // the default name for starts that have no manifest to read the path from.
    out.warning(archive, "run is " + quote(run) + ": starts without the manifest use " +
                             std::string(kDefaultRunName));
    checkExecutable(out, archive, root, std::string(kDefaultRunName), " (for starts without the manifest)", execBits,
                    zip);
}

// What in a launcher file locks every player out: one that can't run stops
// every self-update, one of another version than announced is downloaded
// again on every start, and one whose key refuses the manifest never takes
// an update again.
void checkLauncherFile(Findings& out, const PublishedFile& publishedFile, const std::string& os,
                       const std::string& announced, const std::optional<SignedManifest>& published) {
    const std::string& file = publishedFile.name;
    // The whole file is held in memory, hence the limit. The message shifts it back down: 128 <<
    // 20 bytes reads as 128 MiB.
    auto bytes = readRegularFile(publishedFile.path, kLauncherFileLimit);
    if (!bytes) {
        out.error(file, bytes.error().is(std::errc::file_too_large)
                            ? "the launcher file is larger than " + std::to_string(kLauncherFileLimit >> 20) +
                                  " MiB, which no launcher is"
                            : bytes.error().text());
        return;
    }
    // The head of the file is enough to tell its format. A file of the wrong kind ends the check
    // here, before the search for a settings record adds a second finding with the same cause.
    if (auto runs = checkExecutableFormat(std::string_view(*bytes).substr(0, kExecutableHeadSize), os); !runs) {
        out.error(file, "the launcher file is " + runs.error().text());
        return;
    }
    auto settings = findSettingsRecord(*bytes);
    if (!settings) {
        out.error(file, "the launcher file " + settings.error().text());
        return;
    }
    // A wrong version doesn't end the check, so a wrong version and a wrong key are both reported
    // in one run.
    if (settings->version != announced)
        out.error(file, "the launcher file says it is version " + quote(settings->version) +
                            ", the manifest announces " + quote(announced));
    // The key list must decode even while the manifest is unsigned. The signature is tried only
    // for a published one, and a single key that verifies it is enough.
    auto keys = decodeKeyList(settings->keyText);
    if (!keys)
        out.error(file, "the launcher file's key list: " + keys.error().text() + ": it would not start");
    else if (published && !verifyAny(*keys, published->bytes, published->signature))
        out.error(file, "none of the launcher file's keys verifies this manifest's signature");
}

// The index a game build names, and every chunk of it in the store.
void checkIndexOf(Findings& out, const std::string& manifestFile, const std::string& os, const IndexRef& ref,
                  const FileSource& source, const ChunkSource& chunks, bool published) {
    const std::string section = "game build index";
    // A bad store is recorded without returning, so the index itself is still read and checked.
    if (!(startsWithNoCase(ref.store, "https://") || startsWithNoCase(ref.store, "http://")) ||
        !ref.store.ends_with('/'))
        out.error(manifestFile, section + " " + quote(os) + ": store " + quote(ref.store) +
                                    " is not an http or https URL ending in /");
    const std::string name = checkUrl(out, manifestFile, section, os, ref.url);
    if (name.empty()) return;
    // The index travels as a Build with just its URL and hash, so the source that brings the
    // archives can bring it too.
    const PublishedFile file = source(out, section, os, Build{.url = ref.url, .sha256 = ref.sha256}, name);
    if (file.path.empty()) return;
    auto text = readRegularFile(file.path, kLargestIndex);
    if (!text) {
        out.error(file.name, text.error().is(std::errc::file_too_large)
                                 ? "the index is larger than " + std::to_string(kLargestIndex >> 20) +
                                       " MiB, which launchers refuse"
                                 : text.error().text());
        return;
    }
    // The hash is taken from the text already in memory, so the bytes compared are the very ones
    // parsed below.
    if (published) {
        auto sum = sha256Hex(*text);
        if (!sum) {
            out.error(file.name, sum.error().text());
            return;
        }
        if (auto same = checkDigest(*sum, ref.sha256); !same) {
            out.error(file.name, same.error().text() + ": not the index the manifest names");
            return;
        }
    }
    auto index = parseIndex(*text);
    if (!index) {
        out.error(file.name, index.error().text());
        return;
    }
    checkStore(out, file.name, *index, ref.store, chunks);
}

}  // namespace

// folder stays unset, unlike for a download: the file is the publisher's own and must outlive the
// check.
PublishedFile onDisk(Findings& out, std::string path, const std::string& section, const std::string& os) {
    if (!fileInfo(path)) {
        out.error(path, "missing (named by the url of " + section + " " + quote(os) + ")");
        return {};
    }
    return {path, path};
}

void checkManifest(Findings& out, const std::string& manifestFile, const Manifest& m, const FileSource& source,
                   const ChunkSource* chunks, const std::optional<SignedManifest>& published) {
    checkVersion(out, manifestFile, m.version);
    if (!m.files.contains("linux") && !m.files.contains("windows"))
        out.error(manifestFile, "names no game build for \"linux\" or \"windows\": every launcher would fail");
    auto checkEntries = [&](const std::string& section, const std::map<std::string, Build>& files, bool game) {
        for (const auto& [os, build] : files) {
            checkOsKey(out, manifestFile, section, os);
            // Comes before the archive's checks, so that a bad archive URL or hash, which skips to
            // the next OS, can't hide a bad index.
            if (game && build.index && chunks)
                checkIndexOf(out, manifestFile, os, *build.index, source, *chunks, published.has_value());
            std::string name = checkUrl(out, manifestFile, section, os, build.url);
            if (name.empty()) continue;
            const PublishedFile file = source(out, section, os, build, name);
            if (file.path.empty()) continue;
            // The hash comes before the content: findings from inside a file the manifest doesn't
            // name would only mislead.
            if (published) {
                auto sum = sha256Input(file.path);
                if (!sum) {
                    out.error(file.name, sum.error().text());
                    continue;
                }
                if (auto same = checkDigest(*sum, build.sha256); !same) {
                    out.error(file.name, same.error().text() + ": not the file the manifest names");
                    continue;
                }
            }
            // m.launcher is read without a test below. That holds because only the "launcher" call
            // passes game as false, and it comes after the return for a manifest without one.
            if (game)
                checkGameArchive(out, os, build, file);
            else if (os == "linux" || os == "windows")
                checkLauncherFile(out, file, os, m.launcher->version, published);
        }
    };
    checkEntries("game build", m.files, true);
    if (m.rollout) {
        const GameRelease& previous = m.rollout->previous;
        checkVersion(out, manifestFile, previous.version);
        // With linux and windows in the new version and only linux in the previous one, windows
        // gets the error.
        for (const auto& [os, build] : m.files)
            if (!previous.files.contains(os))
                out.error(manifestFile, "the rollout's previous version " + quote(previous.version) + " has no " +
                                            quote(os) + " build: installs outside the share would get no update");
        // The previous builds get the same full checks as the new ones, since installs outside the
        // share still depend on them.
        checkEntries("previous game build", previous.files, true);
    }
    if (!m.launcher) return;
    checkEntries("launcher", m.launcher->files, false);
    // Launchers of a system with a game build but no launcher file log it on
    // every start, and stay as they are.
    if (m.launcher->version.empty()) return;
    // Other OS keys are passed over, as checkOsKey has already reported them.
    for (const auto& [os, build] : m.files)
        if ((os == "linux" || os == "windows") && !m.launcher->files.contains(os))
            out.warning(manifestFile, "launcher " + quote(m.launcher->version) + " has no file for " + quote(os) +
                                          ", which has a game build: those launchers log that at every start "
                                          "and are not updated");
}

}  // namespace quillhaven
