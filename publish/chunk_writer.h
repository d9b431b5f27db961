// The store's new chunks, compressed and written on every core while the
// build is still being read: compression is most of indexing's work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "launcher/base/error.h"

namespace quillhaven {

class ChunkWriter {
public:
    // Twice as many workers as cores, as each waits for its chunk to reach
    // the disk; a few chunks wait per worker, so memory stays small whatever
    // the build.
    explicit ChunkWriter(unsigned workers = 2 * std::thread::hardware_concurrency());
    ~ChunkWriter();
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    // Queues a chunk to be written at path, compressed; waits while the queue
    // is full. After a failure nothing more is queued and the first error is
    // given back.
    Result<> add(std::string path, std::string bytes);

    // Waits for every queued chunk. Then storedSize holds each one's size.
    Result<> finish();
    int64_t storedSize(const std::string& path) const { return stored_.at(path); }
    int64_t storedBytes() const { return storedBytes_; }

private:
    struct Job {
        std::string path, bytes;
    };
    void work();

    std::mutex mutex_;
    std::condition_variable queued_, taken_;
    std::deque<Job> jobs_;
    size_t busy_ = 0;
    size_t capacity_;
    bool closing_ = false;
    std::optional<Error> failure_;
    std::unordered_map<std::string, int64_t> stored_;
    int64_t storedBytes_ = 0;
    std::vector<std::jthread> workers_;
};

// Raw deflate at a level that keeps the store no larger than zlib's default,
// as the launcher inflates a stored chunk.
Result<std::string> deflateChunk(std::string_view bytes);

}  // namespace quillhaven
