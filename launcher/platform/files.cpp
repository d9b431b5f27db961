// What the file helpers build from the system's calls, the same on every
// system.
#include "launcher/platform/files.h"

#include <cerrno>

namespace quillhaven {

namespace {

Result<> readPieces(const Fd& fd, const std::string& path, const ByteSink& sink) {
    // One buffer serves each read, so a sink must copy what it wants to keep beyond its call. A
    // read of 0 bytes is the end of the file and ends the loop.
    std::string buf(65536, '\0');
    while (size_t n = TRY(readSome(fd.get(), buf.data(), buf.size(), path))) TRY(sink(std::string_view(buf.data(), n)));
    return {};
}

Result<std::string> readAll(const Fd& fd, const std::string& path, size_t limit) {
    std::string out;
    TRY(readPieces(fd, path, [&](std::string_view piece) -> Result<> {
        // Tested before appending, so out never holds more than limit bytes; a file of exactly
        // limit bytes still passes.
        if (out.size() + piece.size() > limit) return fail(Error::sys("read", path, EFBIG));
        out += piece;
        return {};
    }));
    return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path, size_t limit) {
    Fd fd = TRY(openForReading(path));
    return readAll(fd, path, limit);
}

Result<std::string> readRegularFile(const std::string& path, size_t limit) {
    Fd fd = TRY(openRegularFile(path));
    return readAll(fd, path, limit);
}

Result<> readRegularFile(const std::string& path, const ByteSink& sink) {
    Fd fd = TRY(openRegularFile(path));
    return readPieces(fd, path, sink);
}

Result<> writeFileAtomic(const std::string& path, std::string_view data, Permissions perms) {
    // Hands data over as a single piece, so both overloads share the same temporary file, flush
    // and rename.
    return writeFileAtomic(path, [&](const ByteSink& put) { return put(data); }, perms);
}

}  // namespace quillhaven
