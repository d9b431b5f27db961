// Fetching a build's index and its chunks from its store, several at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/chunks/build_index.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/http.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

// The chunk's URL in the store: "<store><first two hex digits>/<sha256>".
std::string chunkUrl(const std::string& store, const ChunkRef& chunk);

// The byte counts shown while fetching: done grows by each chunk's stored
// size as it arrives; total is what the whole update fetches.
struct FetchCount {
    int64_t done = 0;
    int64_t total = 0;
};

// The i-th chunk of those fetchEach fetches, and what becomes of its bytes
// once they are checked. Both are called from the fetching threads.
using ChunkAt = std::function<const ChunkRef&(size_t i)>;
using ChunkDelivery = std::function<Result<>(size_t i, std::string_view bytes)>;

// Fetches chunks 0 to n-1 in that order, a few connections at once, each
// kept alive across its chunks; inflates each (at most its size in the
// index), checks its SHA-256 and hands its bytes to deliver. The first
// failure, deliver's among them, stops the rest and is returned: a status
// other than 200 as "chunk <url>: <status>", a chunk unlike its hash as
// "chunk <sha256> is damaged". Progress shows count, which grows by each
// chunk's stored size as it is delivered.
Result<> fetchEach(const HttpClient& client, const std::string& store, size_t n, const ChunkAt& chunk,
                   const ChunkDelivery& deliver, Progress& progress, FetchCount& count);

// The index, fetched (at most kLargestIndex bytes) and read as it streams
// in, given only once its text matched its SHA-256: "index: the download is
// damaged (...)" otherwise, before any complaint of the reader's.
Result<BuildIndex> fetchIndex(const HttpClient& client, const IndexRef& ref);

// The chunk's bytes out of what the store holds for it: inflated, no
// larger than its size, and checked against its hash.
Result<std::string> unpackChunk(std::string_view stored, const ChunkRef& chunk);

}  // namespace quillhaven
