#include "launcher/install/data_folder.h"

#include <vector>

#include "launcher/platform/files.h"
#include "launcher/base/text.h"
#include "launcher/transfer/checksum.h"

namespace quillhaven {

namespace {

// "download-" + 64 hexadecimal digits + ".part".
constexpr size_t kPartialNameSize = 9 + 64 + 5;

// name in parent when it is a folder of the launcher's own, or not there
// yet; none for anything else a player put there (a link to another
// folder above all), which is never listed, written into or emptied.
std::optional<std::string> ownFolder(const std::string& parent, std::string_view name) {
    const std::string path = joinPath(parent, name);
    auto info = fileInfo(path, Links::keep);
    if (info && info->kind != FileKind::folder) return std::nullopt;
    return path;
}

std::vector<FolderEntry> entriesOf(const std::optional<std::string>& folder) {
    if (!folder) return {};
    auto entries = listFolder(*folder);
    return entries ? std::move(*entries) : std::vector<FolderEntry>{};
}

// Whether name in records/ is no record of an installed version: a killed
// write's temporary file, or the record of a version that is gone.
bool staleRecord(const DataFolder& folder, const FolderEntry& e) {
    auto version = VersionName::of(e.name);
    return e.folder || !version || !isDir(folder.version(*version));
}

}  // namespace

std::string DataFolder::current() const { return joinPath(path_, "current"); }
std::string DataFolder::log() const { return joinPath(path_, "launcher.log"); }
std::string DataFolder::icon() const { return joinPath(path_, kIconName); }
std::string DataFolder::installId() const { return joinPath(path_, kInstallIdName); }
std::string DataFolder::channel() const { return joinPath(path_, kChannelFileName); }
std::string DataFolder::versions() const { return joinPath(path_, "versions"); }
std::string DataFolder::version(const VersionName& v) const { return joinPath(versions(), v.text()); }
std::string DataFolder::staging(const VersionName& v) const {
    return joinPath(versions(), v.text() + std::string(kStagingSuffix));
}
std::string DataFolder::records() const { return joinPath(path_, "indexes"); }
std::string DataFolder::record(const VersionName& v) const { return joinPath(records(), v.text()); }

std::optional<std::string> DataFolder::partialDownload(std::string_view sha256) const {
    auto name = partialDownloadName(sha256);
    if (!name) return std::nullopt;
    return joinPath(versions(), *name);
}

bool isStagingName(std::string_view name) { return name.ends_with(kStagingSuffix); }

std::optional<std::string> partialDownloadName(std::string_view sha256) {
    const std::string lower = lowerAscii(sha256);
    if (!isSha256Hex(lower)) return std::nullopt;
    return "download-" + lower + ".part";
}

void removePartialDownloads(const DataFolder& folder, std::string_view keep) {
    const auto entries = listFolder(folder.versions());
    if (!entries) return;
    for (const FolderEntry& e : *entries) {
        const bool partial = e.name.size() == kPartialNameSize && e.name.starts_with("download-") &&
                             e.name.ends_with(".part") && partialDownloadName(e.name.substr(9, 64));
        if (!e.folder && partial && e.name != keep) (void)removeFile(joinPath(folder.versions(), e.name));
    }
}

void clearLeftovers(const DataFolder& folder, const std::optional<VersionName>& installing) {
    const std::string keep = installing ? installing->text() + std::string(kStagingSuffix) : "";
    if (const auto entries = listFolder(folder.versions())) {
        for (const FolderEntry& e : *entries) {
            // A staging folder a player replaced with a link goes as a link,
            // never what it leads to.
            if (isStagingName(e.name) && e.name != keep) (void)removeAll(joinPath(folder.versions(), e.name));
        }
    }
    // Earlier launchers kept fetched chunks there; the staging folder holds
    // them now.
    if (auto chunks = ownFolder(folder.path(), "chunks"); chunks && isDir(*chunks)) (void)removeAll(*chunks);
    const auto records = ownFolder(folder.path(), "indexes");
    for (const FolderEntry& e : entriesOf(records))
        if (staleRecord(folder, e)) (void)removeAll(joinPath(*records, e.name));
    clearTemporaryFiles(folder);
}

void clearTemporaryFiles(const DataFolder& folder) {
    if (const auto entries = listFolder(folder.versions())) {
        for (const FolderEntry& e : *entries)
            if (!e.folder && isTempName(e.name, "download-")) (void)removeFile(joinPath(folder.versions(), e.name));
    }
    // The data folder may hold the player's own things too: only the
    // launcher's temporary files go (a self-update's download among them).
    if (const auto entries = listFolder(folder.path())) {
        for (const FolderEntry& e : *entries)
            if (!e.folder && (isTempName(e.name, "launcher-") || isTempName(e.name, "download-") ||
                              isTempName(e.name, atomicTempPrefix("current")) ||
                              isTempName(e.name, atomicTempPrefix(kInstallIdName)) ||
                              isTempName(e.name, atomicTempPrefix(kIconName)) ||
                              isTempName(e.name, atomicTempPrefix(kChannelFileName))))
                (void)removeFile(joinPath(folder.path(), e.name));
    }
}

bool leftoversFound(const DataFolder& folder) {
    if (const auto entries = listFolder(folder.versions()))
        for (const FolderEntry& e : *entries)
            if (isStagingName(e.name)) return true;
    if (auto chunks = ownFolder(folder.path(), "chunks"); chunks && isDir(*chunks)) return true;
    for (const FolderEntry& e : entriesOf(ownFolder(folder.path(), "indexes")))
        if (staleRecord(folder, e)) return true;
    return false;
}

}  // namespace quillhaven
