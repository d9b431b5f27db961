#include "launcher/transfer/download.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "launcher/base/text.h"
#include "launcher/platform/files.h"
#include "launcher/platform/log.h"
#include "launcher/transfer/buffer_queue.h"

namespace quillhaven {

namespace {

// The transfer buffer. The client hands over whatever one socket read gave
// (often 16 KiB); gathering it here keeps the writes, and the progress calls
// made after each, few.
constexpr size_t kTransferBuffer = 262144;
// Buffers written but not yet hashed: the hash runs on a thread of its own,
// so the transfer waits for the network and the disk only.
constexpr size_t kBuffersInFlight = 4;

// The file being written, the bytes not yet written to it, and the hashing
// thread.
struct Sink {
    explicit Sink(TempFile f, Sha256* d) : file(std::move(f)), digest(d) {}
    ~Sink() { stopHashing(); }

    TempFile file;
    Sha256* digest;
    BufferQueue buffers{kBuffersInFlight, kTransferBuffer};
    std::optional<Buffer> filling;
    // Bytes of the whole file in place (written or buffered), and its length.
    int64_t done = 0;
    int64_t total = -1;
    // Where the body must end in the file, -1 when nothing says.
    int64_t end = -1;
    // The bytes the file held before this body, hashed first.
    int64_t prefix = 0;
    // The file can't be trusted to hold what was received. The transfer's
    // thread alone touches it.
    bool damaged = false;
    std::atomic<bool> abandoned{false};
    std::optional<Error> hashFailure;  // the hasher's, read once it has ended
    std::jthread hasher;

    // The body's bytes go to the file from offset from on.
    Result<> start(int64_t from) {
        prefix = done = from;
        filling = buffers.takeEmpty();
        if (digest) hasher = TRY(startThread(file.path, [this] { hash(); }));
        return {};
    }

    void hash() {
        if (prefix > 0) hashPrefix();
        while (std::optional<Buffer> c = buffers.takeFull()) {
            if (!hashFailure) digest->add(std::string_view(c->data.get(), c->size));
            buffers.giveBack(std::move(*c));
        }
    }

    // Read back beside the transfer: a resumed file's hash covers all of it.
    // Through a descriptor of its own: on Windows a read at an offset moves
    // the position the transfer writes at.
    void hashPrefix() {
        auto reader = openForReading(file.path);
        if (!reader) {
            hashFailure = reader.error();
            return;
        }
        const auto buf = std::make_unique<char[]>(kTransferBuffer);
        for (int64_t at = 0; at < prefix && !abandoned;) {
            const size_t want = size_t(std::min<int64_t>(prefix - at, int64_t(kTransferBuffer)));
            auto n = readSomeAt(reader->get(), buf.get(), want, at, file.path);
            if (!n || *n == 0) {
                hashFailure = n ? Error("read " + file.path + ": the file is shorter than before") : n.error();
                return;
            }
            digest->add(std::string_view(buf.get(), *n));
            at += int64_t(*n);
        }
    }

    // Waits until every buffer handed over has been hashed.
    void stopHashing() {
        buffers.finish();
        if (hasher.joinable()) hasher.join();
    }

    // Ends the hashing as soon as it can, its result no longer wanted.
    void abandonHashing() {
        abandoned = true;
        stopHashing();
    }

    Result<> flush(Progress& progress) {
        if (filling->size == 0) return {};
        if (auto w = writeAll(file.fd.get(), std::string_view(filling->data.get(), filling->size), file.path); !w) {
            damaged = true;
            return w;
        }
        progress.fraction(done, total, Work::download);
        if (!digest) {
            filling->size = 0;
            return {};
        }
        buffers.put(std::move(*filling));
        filling = buffers.takeEmpty();
        return {};
    }

    Result<> take(std::string_view bytes, Progress& progress) {
        // The range announced is taken, and nothing past it.
        if (end >= 0 && int64_t(bytes.size()) > end - done) {
            TRY(take(bytes.substr(0, size_t(end - done)), progress));
            return fail("download: the body runs past its Content-Range");
        }
        while (!bytes.empty()) {
            const size_t n = std::min(bytes.size(), kTransferBuffer - filling->size);
            std::copy_n(bytes.data(), n, filling->data.get() + filling->size);
            filling->size += n;
            done += int64_t(n);
            bytes.remove_prefix(n);
            if (filling->size == kTransferBuffer) TRY(flush(progress));
        }
        return {};
    }
};

// The first and last byte and the whole length of "bytes 100-199/200" (-1
// for "*"); none for anything else.
struct ByteRange {
    int64_t first, last, length;
};

std::optional<ByteRange> parseContentRange(std::string_view value) {
    constexpr std::string_view kUnit = "bytes ";
    if (!value.starts_with(kUnit)) return std::nullopt;
    value.remove_prefix(kUnit.size());
    const size_t dash = value.find('-'), slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    auto first = parseCount(value.substr(0, dash)), last = parseCount(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first || *last == std::numeric_limits<int64_t>::max()) return std::nullopt;
    const std::string_view length = value.substr(slash + 1);
    if (length == "*") return ByteRange{*first, *last, -1};
    auto whole = parseCount(length);
    if (!whole) return std::nullopt;
    return ByteRange{*first, *last, *whole};
}

// What a response lets a download that asked for the bytes from have on do.
struct Continuation {
    enum Kind { write, startOver, refuse } kind;
    int64_t from = 0;    // where the body goes in the file
    int64_t total = -1;  // the whole file's length, -1 when unknown
    int64_t end = -1;    // where the body must end, -1 when nothing says
};

Continuation continuation(const Response& r, int64_t have) {
    if (r.status == 200) return {Continuation::write, 0, r.contentLength};
    if (have == 0) return {Continuation::refuse};
    if (r.status == 416) return {Continuation::startOver};
    if (r.status != 206) return {Continuation::refuse};
    // Only the rest of this very file may follow what the file holds.
    const auto range = parseContentRange(r.contentRange);
    if (!range || range->first != have || (range->length >= 0 && range->length != range->last + 1) ||
        (r.contentLength >= 0 && r.contentLength != range->last - range->first + 1))
        return {Continuation::startOver};
    return {Continuation::write, have, range->last + 1, range->last + 1};
}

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
        return sink->start(0);
    };
    const auto onData = [&](std::string_view bytes) { return sink->take(bytes, progress); };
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

Result<> resumeDownload(const HttpClient& client, const std::string& url, const std::string& path,
                        Progress& progress, Sha256* digest) {
    const HttpClient copy = client.withoutTimeout();
    Fd fd = TRY(openToContinue(path, kPrivateFilePermissions));
    int64_t have = TRY(fileInfo(fd, path)).size;
    Sink sink(TempFile{std::move(fd), path}, digest);
    Result<> got;
    bool again = false;
    const auto cutTo = [&](int64_t size) -> Result<> {
        auto cut = truncateAt(sink.file.fd, size, path);
        if (!cut) sink.damaged = true;
        return cut;
    };
    const auto onResponse = [&](const Response& r) -> Result<> {
        const Continuation c = continuation(r, have);
        if (c.kind == Continuation::refuse) return fail(statusFailure("download: " + r.statusText));
        if (c.from != have) logLine("the server can't continue the download (" + r.statusText + "): starting it again");
        // The file's bytes are in doubt now: none of them is kept.
        if (c.kind == Continuation::startOver) {
            have = 0;
            again = true;
            return fail("download: starting again");
        }
        if (c.from > 0) logLine("continuing the download at byte " + std::to_string(c.from));
        TRY(cutTo(c.from));
        have = c.from;
        sink.total = c.total;
        sink.end = c.end;
        return sink.start(c.from);
    };
    const auto onData = [&](std::string_view bytes) { return sink.take(bytes, progress); };
    // A second request, for the whole file, only when the first can't continue it.
    for (bool first = true; first || again; first = false) {
        again = false;
        std::vector<std::string> headers;
        if (have > 0) headers.push_back("Range: bytes=" + std::to_string(have) + "-");
        got = copy.get(url, headers, onResponse, onData);
    }
    if (got && !sink.filling) got = fail("download: no response");
    // What arrived before a failure stays in the file for the next time.
    if (sink.filling && !sink.damaged) {
        if (auto flushed = sink.flush(progress); got && !flushed) got = std::move(flushed);
    }
    if (got && sink.end >= 0 && sink.done != sink.end) got = fail("download: the body ends before its Content-Range");
    if (got) sink.stopHashing();
    else sink.abandonHashing();
    if (sink.hashFailure) {
        sink.damaged = true;
        if (got) got = fail(std::move(*sink.hashFailure));
    }
    if (!got) {
        // A file with nothing worth keeping takes no name in the folder.
        const int64_t held = sink.filling ? sink.done : have;
        if (sink.damaged || held == 0) (void)removeFile(path);
        return got;
    }
    return sink.file.fd.close(path);
}

}  // namespace quillhaven
