#include "launcher/download.h"

#include <optional>

#include "launcher/files.h"

Result<std::string> download(const HttpClient& client, const std::string& url, const std::string& dir,
                             Progress& progress) {
    // A large build on a slow line must not be cut off as a whole; the
    // client's stall limit still ends a transfer that has stopped moving.
    const HttpClient copy = client.withoutTimeout();
    std::optional<TempFile> file;
    int64_t done = 0;
    int64_t total = -1;
    const auto onResponse = [&](const Response& r) -> Result<> {
        if (r.status != 200) return fail("download: " + r.statusText);
        file = TRY(createTemp(dir, "download-"));
        total = r.contentLength;
        return {};
    };
    const auto onData = [&](std::string_view chunk) -> Result<> {
        TRY(writeAll(file->fd.get(), chunk, file->path));
        done += static_cast<int64_t>(chunk.size());
        progress.Fraction(done, total);
        return {};
    };
    Result<> got = copy.get(url, {}, onResponse, onData);
    if (got && !file) got = fail("download: no response");
    if (!got) {
        if (file) (void)removeFile(file->path);
        return std::unexpected(std::move(got).error());
    }
    (void)file->fd.close(file->path);
    return file->path;
}
