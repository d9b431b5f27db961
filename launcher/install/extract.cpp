#include "launcher/install/extract.h"

#include <memory>
#include <optional>
#include <thread>

#include "launcher/install/chunk_queue.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"

namespace quillhaven {

namespace {

// Large enough that writing costs few system calls, small enough to stay in
// the CPU cache and on the heap: a fresh mapping per entry (as a 1 MiB buffer
// gets) costs more in page faults than it saves.
constexpr size_t kCopyBuffer = size_t(256) << 10;
// Buffers between the source and the writing thread: enough to ride out an
// uneven write, few enough to keep memory small.
constexpr size_t kBuffersInFlight = 4;

Result<> writeChunk(int fd, const Chunk& c, const std::string& path) {
    return writeAll(fd, std::string_view(c.data.get(), c.size), path);
}

// Writes full chunks as they come, on its own thread; after a failed write
// it stops the queue and only hands the rest back.
void writeChunks(ChunkQueue& queue, int fd, const std::string& path, Result<>& written) {
    while (std::optional<Chunk> c = queue.takeFull()) {
        if (written) {
            written = writeChunk(fd, *c, path);
            if (!written) queue.stop();
        }
        queue.giveBack(std::move(*c));
    }
}

// Copies the whole source into fd. A file that fits in one buffer is written
// here; a larger one by a second thread while the source produces the rest,
// so that decompressing and writing overlap.
Result<> copyInto(int fd, const std::string& path, const ByteSource& source) {
    ChunkQueue queue(kBuffersInFlight, kCopyBuffer);
    Chunk first = *queue.takeEmpty();
    first.size = TRY(source(first.data.get(), kCopyBuffer));
    if (first.size == 0) return {};
    Chunk second = *queue.takeEmpty();
    second.size = TRY(source(second.data.get(), kCopyBuffer));
    if (second.size == 0) {
        Result<> written = writeChunk(fd, first, path);
        queue.giveBack(std::move(first));
        queue.giveBack(std::move(second));
        return written;
    }

    Result<> written;
    Result<> read;
    {
        std::jthread writer = TRY(startThread(path, [&] { writeChunks(queue, fd, path, written); }));
        queue.put(std::move(first));
        queue.put(std::move(second));
        // takeEmpty fails once the writer has stopped on an error.
        while (std::optional<Chunk> c = queue.takeEmpty()) {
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

Result<std::string> inside(const std::string& dest, const std::string& name) {
    std::string target = joinPath(dest, name);
    std::string root = cleanPath(dest);
    if (target == root || target.starts_with(root + "/")) return target;
    return fail("bad entry in the download: " + name);
}

Result<> writeFile(const std::string& path, const ByteSource& source, Permissions perms) {
    Fd fd = TRY(createFile(path, perms & Permissions::all));
    // Every entry passes here, so a stop is seen within one chunk.
    const ByteSource stoppable = [&source](char* buf, size_t size) -> Result<size_t> {
        TRY(checkStop());
        return source(buf, size);
    };
    TRY(copyInto(fd.get(), path, stoppable));
    // The install flushes the whole build to disk before using it; starting
    // each file's write-out now lets the disk work while the next ones unpack.
    startWriteBack(fd);
    return fd.close(path);
}

}  // namespace quillhaven
