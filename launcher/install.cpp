#include "launcher/install.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include "launcher/checksum.h"
#include "launcher/download.h"
#include "launcher/files.h"
#include "launcher/text.h"
#include "launcher/unpack.h"

std::string installed(const std::string& dir) {
    auto text = readFile(joinPath(dir, "current"), 1 << 20);
    if (!text) return "";
    std::string version(trimSpace(*text));
    if (version.empty() || !isDir(joinPath(dir, "versions", version))) return "";
    return version;
}

bool isDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The version names folders inside versions/, so anything that is not one
// plain name would make the install act outside it.
Result<> checkVersionName(const std::string& version) {
    if (version.empty() || version == "." || version == ".." || version.find('/') != std::string::npos ||
        version.find('\0') != std::string::npos)
        return fail("bad version in the manifest: " + quote(version));
    return {};
}

// Removes the downloaded archive on every way out of install, or sooner.
struct RemoveOnExit {
    std::string path;
    void remove() {
        if (!path.empty()) (void)removeFile(path);
        path.clear();
    }
    ~RemoveOnExit() { remove(); }
};

}  // namespace

Result<> install(const HttpClient& client, const std::string& dir, const std::string& version,
                 Progress& progress, const Build& build) {
    TRY(checkVersionName(version));
    const std::string versions = joinPath(dir, "versions");
    TRY(makeDirs(versions));
    Sha256 digest = TRY(Sha256::start(build.URL));
    RemoveOnExit archive{TRY(download(client, build.URL, versions, progress, &digest))};

    progress.Status("Checking the download...");
    // Hashed while it was written, which spares reading the whole file back.
    TRY(checkDigest(digest.hex(), build.SHA256));

    progress.Status("Unpacking...");
    const std::string staging = joinPath(versions, version + ".partial");
    (void)removeAll(staging);
    if (auto r = unpack(archive.path, build.URL, staging); !r) {
        (void)removeAll(staging);
        return r;
    }
    // Gone before the flush below, which would otherwise write it to disk for nothing.
    archive.remove();
    struct stat st;
    if (::stat(joinPath(staging, build.Run).c_str(), &st) != 0) {
        (void)removeAll(staging);
        return fail("the download has no " + build.Run);
    }

    const std::string final = joinPath(versions, version);
    (void)removeAll(final);
    TRY(renameFile(staging, final));
    // current must never name a build whose files still live only in memory:
    // after a crash it would start a build of empty files and never repair
    // it. One flush of the whole file system costs far less than one per file.
    TRY(syncFileSystem(final));
    // Atomic, so that a crash never leaves a half-written record behind.
    TRY(writeFileAtomic(joinPath(dir, "current"), version + "\n", 0644));
    prune(versions, version);
    return {};
}

namespace {

struct Candidate {
    std::string name;
    std::optional<timespec> modified;  // none when its details couldn't be read
};

bool newer(const Candidate& a, const Candidate& b) {
    if (!a.modified || !b.modified) return a.modified.has_value() && !b.modified.has_value();
    if (a.modified->tv_sec != b.modified->tv_sec) return a.modified->tv_sec > b.modified->tv_sec;
    return a.modified->tv_nsec > b.modified->tv_nsec;
}

struct Listed {
    std::string name;
    bool folder;  // a link to a folder is not one
};

// The folder's entries sorted by name; none when the listing fails.
std::optional<std::vector<Listed>> listFolder(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return std::nullopt;
    std::vector<Listed> entries;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) break;
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool folder = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            folder = ::lstat(joinPath(path, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({std::move(name), folder});
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return std::nullopt;
    std::sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
    return entries;
}

}  // namespace

void prune(const std::string& versionsDir, const std::string& keep) {
    const auto entries = listFolder(versionsDir);
    if (!entries) return;
    std::vector<Candidate> candidates;
    for (const Listed& e : *entries) {
        if (!e.folder || e.name == keep || e.name.ends_with(".partial")) continue;
        struct stat st;
        if (::lstat(joinPath(versionsDir, e.name).c_str(), &st) == 0)
            candidates.push_back({e.name, st.st_mtim});
        else
            candidates.push_back({e.name, std::nullopt});
    }
    std::stable_sort(candidates.begin(), candidates.end(), newer);
    for (size_t i = 1; i < candidates.size(); ++i) (void)removeAll(joinPath(versionsDir, candidates[i].name));
}
