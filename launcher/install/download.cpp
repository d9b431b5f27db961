#include "launcher/install/download.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "launcher/install/chunk_queue.h"
#include "launcher/platform/files.h"

namespace quillhaven {

namespace {

// The transfer buffer. The client hands over whatever one socket read gave
// (often 16 KiB); gathering it here keeps the writes, and the progress calls
// made after each, few.
constexpr size_t kTransferBuffer = 262144;
// Buffers written but not yet hashed: the hash runs on a thread of its own,
// so the transfer waits for the network and the disk only.
constexpr size_t kBuffersInFlight = 4;

// The temporary file, the bytes not yet written to it, and the hashing thread.
struct Sink {
    explicit Sink(TempFile f, Sha256* d) : file(std::move(f)), digest(d) {}
    ~Sink() { stopHashing(); }

    TempFile file;
    Sha256* digest;
    ChunkQueue chunks{kBuffersInFlight, kTransferBuffer};
    std::optional<Chunk> filling;
    int64_t done = 0;
    int64_t total = -1;
    std::jthread hasher;

    Result<> start() {
        filling = chunks.takeEmpty();
        if (digest) hasher = TRY(startThread(file.path, [this] { hash(); }));
        return {};
    }

    void hash() {
        while (std::optional<Chunk> c = chunks.takeFull()) {
            digest->add(std::string_view(c->data.get(), c->size));
            chunks.giveBack(std::move(*c));
        }
    }

    // Waits until every buffer handed over has been hashed.
    void stopHashing() {
        chunks.finish();
        if (hasher.joinable()) hasher.join();
    }

    Result<> flush(Progress& progress) {
        if (filling->size == 0) return {};
        TRY(writeAll(file.fd.get(), std::string_view(filling->data.get(), filling->size), file.path));
        done += static_cast<int64_t>(filling->size);
        progress.fraction(done, total);
        if (!digest) {
            filling->size = 0;
            return {};
        }
        chunks.put(std::move(*filling));
        filling = chunks.takeEmpty();
        return {};
    }

    Result<> take(std::string_view chunk, Progress& progress) {
        while (!chunk.empty()) {
            const size_t n = std::min(chunk.size(), kTransferBuffer - filling->size);
            std::copy_n(chunk.data(), n, filling->data.get() + filling->size);
            filling->size += n;
            chunk.remove_prefix(n);
            if (filling->size == kTransferBuffer) TRY(flush(progress));
        }
        return {};
    }
};

}  // namespace

Result<std::string> download(const HttpClient& client, const std::string& url, const std::string& dir,
                             Progress& progress, Sha256* digest) {
    // A large build on a slow line must not be cut off as a whole; the
    // client's stall limit still ends a transfer that has stopped moving.
    const HttpClient copy = client.withoutTimeout();
    std::optional<Sink> sink;
    const auto onResponse = [&](const Response& r) -> Result<> {
        if (r.status != 200) return fail(statusFailure("download: " + r.statusText));
        sink.emplace(TRY(createTemp(dir, "download-")), digest);
        sink->total = r.contentLength;
        return sink->start();
    };
    const auto onData = [&](std::string_view chunk) { return sink->take(chunk, progress); };
    Result<> got = copy.get(url, {}, onResponse, onData);
    if (got && !sink) got = fail("download: no response");
    if (got) got = sink->flush(progress);
    if (sink) sink->stopHashing();
    if (!got) {
        if (sink) (void)removeFile(sink->file.path);
        return std::unexpected(std::move(got).error());
    }
    (void)sink->file.fd.close(sink->file.path);
    return sink->file.path;
}

}  // namespace quillhaven
