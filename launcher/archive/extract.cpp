#include "launcher/archive/extract.h"

#include <cctype>
#include <memory>
#include <optional>
#include <thread>

#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/transfer/buffer_queue.h"

namespace quillhaven {

namespace {

// Large enough that writing costs few system calls, small enough to stay in
// the CPU cache and on the heap: a fresh mapping per entry (as a 1 MiB buffer
// gets) costs more in page faults than it saves.
constexpr size_t kCopyBuffer = size_t(256) << 10;
// Buffers between the source and the writing thread: enough to ride out an
// uneven write, few enough to keep memory small.
constexpr size_t kBuffersInFlight = 4;

Result<> writeBuffer(int fd, const Buffer& c, const std::string& path) {
    return writeAll(fd, std::string_view(c.data.get(), c.size), path);
}

// Writes full buffers as they come, on its own thread; after a failed write
// it stops the queue and only hands the rest back.
void writeBuffers(BufferQueue& queue, int fd, const std::string& path, Result<>& written) {
    while (std::optional<Buffer> c = queue.takeFull()) {
        if (written) {
            written = writeBuffer(fd, *c, path);
            if (!written) queue.stop();
        }
        queue.giveBack(std::move(*c));
    }
}

// Copies the whole source into fd. A file that fits in one buffer is written
// here; a larger one by a second thread while the source produces the rest,
// so that decompressing and writing overlap.
Result<> copyInto(int fd, const std::string& path, const ByteSource& source) {
    BufferQueue queue(kBuffersInFlight, kCopyBuffer);
    Buffer first = *queue.takeEmpty();
    first.size = TRY(source(first.data.get(), kCopyBuffer));
    if (first.size == 0) return {};
    Buffer second = *queue.takeEmpty();
    second.size = TRY(source(second.data.get(), kCopyBuffer));
    if (second.size == 0) {
        Result<> written = writeBuffer(fd, first, path);
        queue.giveBack(std::move(first));
        queue.giveBack(std::move(second));
        return written;
    }

    Result<> written;
    Result<> read;
    {
        std::jthread writer = TRY(startThread(path, [&] { writeBuffers(queue, fd, path, written); }));
        queue.put(std::move(first));
        queue.put(std::move(second));
        // takeEmpty fails once the writer has stopped on an error.
        while (std::optional<Buffer> c = queue.takeEmpty()) {
            Result<size_t> n = source(c->data.get(), kCopyBuffer);
            if (!n) read = std::unexpected(std::move(n).error());
            if (!n || *n == 0) {
                queue.giveBack(std::move(*c));
                break;
            }
            c->size = *n;
            queue.put(std::move(*c));
        }
        queue.finish();
    }
    // A failed write came from bytes read before any read error.
    TRY(std::move(written));
    return read;
}

}  // namespace

namespace {

// Names Windows reads otherwise than as written: "\\" and a drive lead
// elsewhere, ":" names a stream of another file, a trailing dot or space is
// dropped (".. " climbs), and CON, NUL, COM1 and their like are devices.
bool windowsReadsOtherwise(std::string_view name) {
    if (name.find_first_of("\\:") != std::string_view::npos) return true;
    static constexpr std::string_view kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    while (!name.empty()) {
        const size_t slash = name.find('/');
        const std::string_view elem = name.substr(0, slash);
        name = slash == std::string_view::npos ? "" : name.substr(slash + 1);
        if (elem.empty() || elem == "." || elem == "..") continue;
        if (elem.back() == '.' || elem.back() == ' ') return true;
        std::string stem(elem.substr(0, elem.find('.')));
        while (!stem.empty() && stem.back() == ' ') stem.pop_back();
        for (char& c : stem) c = char(std::tolower(static_cast<unsigned char>(c)));
        for (std::string_view device : kDevices)
            if (stem == device) return true;
        if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' && stem[3] <= '9')
            return true;
    }
    return false;
}

}  // namespace

Result<std::string> inside(const std::string& dest, const std::string& name, std::string_view os) {
    auto bad = [&] { return fail("bad entry in the download: " + name); };
    if (os == "windows" && windowsReadsOtherwise(name)) return bad();
    std::string target = joinPath(dest, name);
    std::string root = cleanPath(dest);
    if (target == root || target.starts_with(root + "/")) return target;
    return bad();
}

Result<> writeFile(const std::string& path, const ByteSource& source, Permissions perms, const WriteWatcher& watch) {
    Fd fd = TRY(createFile(path, perms & Permissions::all));
    // Every entry passes here, so a stop is seen within one buffer. The
    // watcher sees the bytes on the thread that makes them, while the
    // writing thread writes the ones before.
    const ByteWatcher seen = watch ? watch(path) : ByteWatcher{};
    const ByteSource stoppable = [&source, &seen](char* buf, size_t size) -> Result<size_t> {
        TRY(checkStop());
        const size_t n = TRY(source(buf, size));
        if (seen) seen(std::string_view(buf, n));
        return n;
    };
    TRY(copyInto(fd.get(), path, stoppable));
    // The install flushes the whole build to disk before using it; starting
    // each file's write-out now lets the disk work while the next ones unpack.
    startWriteBack(fd);
    return fd.close(path);
}

}  // namespace quillhaven
