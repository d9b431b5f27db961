// Temporary: stands in for the Windows file helpers until they are merged.
#include <cstdio>

#include "launcher/platform/files.h"

namespace quillhaven {

namespace {
std::unexpected<Error> notYet() { return fail("not available on Windows yet"); }
Result<> writeStream(std::FILE* stream, std::string_view data) {
    if (std::fwrite(data.data(), 1, data.size(), stream) != data.size() || std::fflush(stream) != 0)
        return fail("write: failed");
    return {};
}
}  // namespace

void Fd::reset() { fd_ = -1; }
Result<> Fd::close(std::string_view) { reset(); return {}; }
Result<FileInfo> fileInfo(const std::string&, Links) { return notYet(); }
Result<FileInfo> fileInfo(const Fd&, std::string_view) { return notYet(); }
Result<Pipe> openPipe() { return notYet(); }
Result<bool> waitForPipe(const Fd&, std::chrono::milliseconds) { return notYet(); }
Result<> writeToPipe(const Fd&, std::string_view) { return notYet(); }
Result<Fd> openNullDevice() { return notYet(); }
Result<Fd> openForReading(const std::string&, Afterwards) { return notYet(); }
Result<Fd> createFile(const std::string&, Permissions) { return notYet(); }
Result<Fd> openToContinue(const std::string&, Permissions) { return notYet(); }
Result<> truncateAt(const Fd&, int64_t, std::string_view) { return notYet(); }
void adviseSequential(const Fd&) {}
void startWriteBack(const Fd&) {}
Result<> writeAll(int, std::string_view, std::string_view) { return notYet(); }
Result<> writeToOutput(std::string_view data) { return writeStream(stdout, data); }
Result<> writeToError(std::string_view data) { return writeStream(stderr, data); }
Result<size_t> readSome(int, char*, size_t, std::string_view) { return notYet(); }
Result<size_t> readSomeAt(int, char*, size_t, int64_t, std::string_view) { return notYet(); }
Result<> writeWholeFile(const std::string&, std::string_view, Permissions, Existing) { return notYet(); }
Result<std::string> readFile(const std::string&, size_t) { return notYet(); }
Result<Fd> openRegularFile(const std::string&) { return notYet(); }
Result<std::string> readRegularFile(const std::string&, size_t) { return notYet(); }
Result<> makeDirs(const std::string&, Permissions) { return notYet(); }
Result<std::vector<FolderEntry>> listFolder(const std::string&) { return notYet(); }
Result<> removeAll(const std::string&) { return notYet(); }
Result<> renameFile(const std::string&, const std::string&) { return notYet(); }
Result<> linkFile(const std::string&, const std::string&) { return notYet(); }
Result<> symlinkFile(const std::string&, const std::string&) { return notYet(); }
Result<std::string> readLink(const std::string&) { return notYet(); }
Result<> removeFile(const std::string&) { return notYet(); }
Result<> changeMode(const std::string&, Permissions) { return notYet(); }
bool isDir(const std::string&) { return false; }
bool canRead(const std::string&) { return false; }
Result<std::string> ownExecutable() { return notYet(); }
Result<> syncFile(const std::string&) { return notYet(); }
Result<> syncFileSystem(const std::string&) { return notYet(); }
void DropBehind::readTo(int64_t, bool) {}
Result<TempFile> createTemp(const std::string&, std::string_view) { return notYet(); }
Result<std::string> createTempFolder(std::string_view) { return notYet(); }
Result<> writeFileAtomic(const std::string&, std::string_view, Permissions) { return notYet(); }
Result<std::string> absPath(std::string_view) { return notYet(); }
Result<std::string> realPath(const std::string&) { return notYet(); }

}  // namespace quillhaven
