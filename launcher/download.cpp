#include "launcher/download.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "launcher/files.h"

namespace {

// The transfer buffer. The client hands over whatever one socket read gave
// (often 16 KiB); gathering it here keeps the writes, and the progress calls
// made after each, few.
constexpr size_t kTransferBuffer = 262144;

// The temporary file and the bytes not yet written to it.
struct Sink {
    TempFile file;
    std::unique_ptr<char[]> buf{new char[kTransferBuffer]};
    size_t held = 0;
    int64_t done = 0;
    int64_t total = -1;
    Sha256* digest = nullptr;

    Result<> write(std::string_view bytes, Progress& progress) {
        TRY(writeAll(file.fd.get(), bytes, file.path));
        if (digest) digest->add(bytes);
        done += static_cast<int64_t>(bytes.size());
        progress.Fraction(done, total);
        return {};
    }

    Result<> flush(Progress& progress) {
        if (held == 0) return {};
        TRY(write(std::string_view(buf.get(), held), progress));
        held = 0;
        return {};
    }

    Result<> take(std::string_view chunk, Progress& progress) {
        // A chunk as large as half the buffer is written as it is: gathering
        // it would only copy it once more.
        if (held == 0 && chunk.size() >= kTransferBuffer / 2) return write(chunk, progress);
        while (!chunk.empty()) {
            size_t n = std::min(chunk.size(), kTransferBuffer - held);
            std::copy_n(chunk.data(), n, buf.get() + held);
            held += n;
            chunk.remove_prefix(n);
            if (held == kTransferBuffer) TRY(flush(progress));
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
        if (r.status != 200) return fail("download: " + r.statusText);
        sink.emplace(TRY(createTemp(dir, "download-")));
        sink->total = r.contentLength;
        sink->digest = digest;
        return {};
    };
    const auto onData = [&](std::string_view chunk) { return sink->take(chunk, progress); };
    Result<> got = copy.get(url, {}, onResponse, onData);
    if (got && !sink) got = fail("download: no response");
    if (got) got = sink->flush(progress);
    if (!got) {
        if (sink) (void)removeFile(sink->file.path);
        return std::unexpected(std::move(got).error());
    }
    (void)sink->file.fd.close(sink->file.path);
    return sink->file.path;
}
