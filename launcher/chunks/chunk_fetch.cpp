#include "launcher/chunks/chunk_fetch.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "launcher/archive/inflate.h"
#include "launcher/platform/files.h"
#include "launcher/platform/interrupt.h"
#include "launcher/transfer/buffer_queue.h"
#include "launcher/transfer/checksum.h"

namespace quillhaven {

namespace {

// Each connection waits a round trip for every chunk (128 KiB on average),
// so at 50 ms it carries about 2 MB/s: a home line (20 ms) is full from
// about 8, a far server's line needs many more. 16 fetch from a far server
// in a third of the time of the archive's one connection; each holds at
// most one chunk stored and one inflated (about 1 MiB), and more would cost
// that memory for less and less gain.
constexpr size_t kConnections = 16;

// What the workers share: the next chunk to take, the first error and the
// bytes done, which the caller's thread shows.
struct Fetching {
    size_t n;
    const ChunkAt& chunk;
    const ChunkDelivery& deliver;
    std::atomic<size_t> next{0};
    // Set by the first failure: the other transfers end at once.
    std::atomic<bool> failing{false};
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Error> error;
    int64_t done = 0;
    size_t running = 0;

    void fail(Error e) {
        std::lock_guard lock(mutex);
        if (!error) error = std::move(e);
        failing = true;
        changed.notify_all();
    }
    void fetched(int64_t bytes) {
        std::lock_guard lock(mutex);
        done += bytes;
        changed.notify_all();
    }
    void ended() {
        std::lock_guard lock(mutex);
        --running;
        changed.notify_all();
    }
};

Result<std::string> fetchOne(const HttpClient& client, const std::string& store, const ChunkRef& chunk) {
    const std::string url = chunkUrl(store, chunk);
    std::string stored;
    const auto onResponse = [&](const Response& r) -> Result<> {
        if (r.status != 200) return quillhaven::fail(statusFailure("chunk " + url + ": " + r.statusText));
        return {};
    };
    const auto onData = [&](std::string_view data) -> Result<> {
        if (static_cast<int64_t>(stored.size() + data.size()) > int64_t(chunk.stored))
            return quillhaven::fail("chunk " + chunk.sha256.hex() + " is damaged (larger than its index says)");
        stored.append(data);
        return {};
    };
    TRY(client.get(url, {}, onResponse, onData));
    return unpackChunk(stored, chunk);
}

void work(const HttpClient& client, const std::string& store, Fetching& f) {
    while (!f.failing) {
        const size_t i = f.next++;
        if (i >= f.n) break;
        const ChunkRef& chunk = f.chunk(i);
        Result<> got = checkStop();
        if (got) {
            auto bytes = fetchOne(client, store, chunk);
            got = bytes ? f.deliver(i, *bytes) : Result<>(quillhaven::fail(std::move(bytes).error()));
        }
        if (!got) {
            f.fail(std::move(got).error());
            break;
        }
        f.fetched(int64_t(chunk.stored));
    }
    f.ended();
}

}  // namespace

std::string chunkUrl(const std::string& store, const ChunkRef& chunk) {
    const std::string hex = chunk.sha256.hex();
    return store + hex.substr(0, 2) + "/" + hex;
}

Result<std::string> unpackChunk(std::string_view stored, const ChunkRef& chunk) {
    const auto damaged = [&] { return fail("chunk " + chunk.sha256.hex() + " is damaged"); };
    std::string bytes(static_cast<size_t>(chunk.size), '\0');
    Inflater inflater;
    size_t filled = 0;
    // One byte of room past the size tells a chunk that inflates larger.
    char extra;
    while (true) {
        const bool full = filled == bytes.size();
        auto n = full ? inflater.run(stored, &extra, 1) : inflater.run(stored, bytes.data() + filled, bytes.size() - filled);
        if (!n || (full && *n > 0)) return damaged();
        filled += *n;
        if (inflater.finished()) break;
        if (*n == 0 && stored.empty()) return damaged();
    }
    if (filled != bytes.size() || !stored.empty()) return damaged();
    if (ChunkHash(TRY(sha256Hex(bytes))) != chunk.sha256) return damaged();
    return bytes;
}

Result<> fetchEach(const HttpClient& client, const std::string& store, size_t n, const ChunkAt& chunk,
                   const ChunkDelivery& deliver, Progress& progress, FetchCount& count) {
    if (n == 0) return {};
    Fetching f{n, chunk, deliver};
    const int64_t before = count.done;
    {
        std::vector<std::jthread> workers;
        for (size_t i = 0; i < std::min(kConnections, n); ++i) {
            // Each with its own connections: the client's own are shared without locks.
            {
                std::lock_guard lock(f.mutex);
                ++f.running;
            }
            HttpClient own = client.withoutTimeout().withOwnConnections().abandonedWhen(f.failing);
            auto started = startThread(store, [&f, &store, own = std::move(own)] { work(own, store, f); });
            if (!started) {
                f.fail(std::move(started).error());
                f.ended();
                break;
            }
            workers.push_back(std::move(*started));
        }
        // The sinks are the caller's thread's: progress is shown from here.
        std::unique_lock lock(f.mutex);
        int64_t shown = -1;
        while (true) {
            if (f.done != shown) {
                shown = f.done;
                count.done = before + shown;
                lock.unlock();
                progress.fraction(count.done, count.total, Work::download);
                lock.lock();
            }
            if (f.running == 0) break;
            f.changed.wait(lock, [&] { return f.running == 0 || f.done != shown; });
        }
    }
    if (f.error) return fail(std::move(*f.error));
    return {};
}

Result<BuildIndex> fetchIndex(const HttpClient& client, const IndexRef& ref) {
    Sha256 hash = TRY(Sha256::start("index"));
    IndexReader reader;
    // A damaged download must read as one, not as a bad index: the rest is
    // still hashed once the reader has refused a line.
    std::optional<Error> unreadable;
    size_t size = 0;
    const auto onResponse = [&](const Response& r) -> Result<> {
        if (r.status != 200) return quillhaven::fail(statusFailure("index: " + r.statusText));
        return {};
    };
    const auto onData = [&](std::string_view data) -> Result<> {
        size += data.size();
        if (size > kLargestIndex) return quillhaven::fail("index: larger than " + std::to_string(kLargestIndex) + " bytes");
        hash.add(data);
        if (auto added = reader.add(data); !added && !unreadable) unreadable = added.error();
        return {};
    };
    TRY(client.withoutTimeout().get(ref.url, {}, onResponse, onData));
    if (auto same = checkDigest(TRY(hash.hex()), ref.sha256); !same) return fail(Error::wrap("index: ", same.error()));
    if (unreadable) return fail(std::move(*unreadable));
    BuildIndex index = TRY(reader.finish());
    // Only the launcher's own records say what they came from.
    index.from.clear();
    return index;
}

}  // namespace quillhaven
