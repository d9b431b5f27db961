#include "launcher/install/record.h"

#include <optional>

#include "launcher/platform/files.h"

namespace quillhaven {

namespace {

// What is at path when a record may take its place: nothing, a file or an
// empty folder. Anything else may be the player's, and stays.
Result<std::optional<FileKind>> replaceable(const std::string& path) {
    auto info = fileInfo(path, Links::keep);
    if (!info) {
        if (info.error().is(std::errc::no_such_file_or_directory)) return std::nullopt;
        return fail(info.error());
    }
    switch (info->kind) {
    case FileKind::file:
        return FileKind::file;
    case FileKind::folder:
        if (!TRY(listFolder(path)).empty()) return fail(path + " is a folder that isn't empty: left alone");
        return FileKind::folder;
    case FileKind::link:
        return fail(path + " is a link: left alone");
    default:
        return fail(path + " is not a regular file: left alone");
    }
}

}  // namespace

Result<> writeRecord(System& sys, const std::string& path, std::string_view data) {
    // A rename replaces a file but no folder, however empty.
    if (TRY(replaceable(path)) == FileKind::folder) TRY(sys.removeFile(path));
    return sys.writeFileAtomic(path, data);
}

Result<> removeRecord(System& sys, const std::string& path) {
    if (!TRY(replaceable(path))) return {};
    auto removed = sys.removeFile(path);
    if (!removed && removed.error().is(std::errc::no_such_file_or_directory)) return {};
    return removed;
}

}  // namespace quillhaven
