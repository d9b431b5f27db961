// A gzip stream compressed on every core: the data is cut into blocks, each
// compressed as a gzip member of its own, and the members written in order.
// Gzip readers take consecutive members as one stream.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "launcher/base/error.h"

namespace quillhaven {

class ParallelGzip {
public:
    // Writes into fd, which stays the caller's; path names it in errors.
    ParallelGzip(int fd, std::string path, unsigned workers = std::thread::hardware_concurrency());
    ~ParallelGzip();
    ParallelGzip(const ParallelGzip&) = delete;
    ParallelGzip& operator=(const ParallelGzip&) = delete;

    Result<> write(std::string_view data);
    // The last block; every member is written when this returns.
    Result<> finish();

private:
    void work();
    Result<> submit();
    // Writes the members done in order; with wait, at least the next one.
    Result<> writeDone(bool wait);

    int fd_;
    std::string path_;
    std::string block_;
    uint64_t submitted_ = 0, written_ = 0;

    std::mutex mutex_;
    std::condition_variable queued_, done_;
    std::map<uint64_t, std::string> todo_;
    std::map<uint64_t, Result<std::string>> finished_;
    bool closing_ = false;
    std::vector<std::jthread> workers_;
};

}  // namespace quillhaven
