#include "publish/parallel_gzip.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>

#include "launcher/platform/files.h"

namespace quillhaven {

namespace {

// Large enough that a member's fresh dictionary costs next to nothing.
constexpr size_t kBlock = size_t(4) << 20;
// libdeflate's level 6 compresses as well as zlib's default, several times faster.
constexpr int kLevel = 6;

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

Result<std::string> gzipMember(std::string_view data) {
    std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(kLevel));
    if (!c) return fail("gzip: out of memory");
    // Sized for the worst case, so a result of 0 is a real failure and not a tight buffer.
    std::string out(libdeflate_gzip_compress_bound(c.get(), data.size()), '\0');
    const size_t n = libdeflate_gzip_compress(c.get(), data.data(), data.size(), out.data(), out.size());
    if (n == 0) return fail("gzip: failed");
    out.resize(n);
    return out;
}

}  // namespace

ParallelGzip::ParallelGzip(int fd, std::string path, unsigned workers) : fd_(fd), path_(std::move(path)) {
    // hardware_concurrency may return 0, and without a worker finish would wait forever.
    workers = std::max(1u, workers);
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

ParallelGzip::~ParallelGzip() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    // The threads are joined when workers_ is destroyed. Being declared last it goes first, so the
    // mutex and the maps outlive them.
    queued_.notify_all();
}

Result<> ParallelGzip::write(std::string_view data) {
    while (!data.empty()) {
        const size_t n = std::min(data.size(), kBlock - block_.size());
        block_.append(data.substr(0, n));
        data.remove_prefix(n);
        if (block_.size() == kBlock) TRY(submit());
    }
    return {};
}

Result<> ParallelGzip::finish() {
    // Empty input still submits one empty block, so that the output is a valid gzip stream.
    if (!block_.empty() || submitted_ == 0) TRY(submit());
    while (written_ < submitted_) TRY(writeDone(true));
    return {};
}

Result<> ParallelGzip::submit() {
    {
        std::lock_guard lock(mutex_);
        todo_.emplace(submitted_++, std::move(block_));
    }
    block_.clear();
    queued_.notify_one();
    // Two blocks in the works per worker at most, so memory stays bounded.
    const bool full = submitted_ - written_ > 2 * workers_.size();
    // With 4 workers, the ninth outstanding block makes the caller wait until the next member in
    // order is written.
    return writeDone(full);
}

Result<> ParallelGzip::writeDone(bool wait) {
    for (;;) {
        std::unique_lock lock(mutex_);
        if (wait) done_.wait(lock, [this] { return finished_.contains(written_); });
        auto next = finished_.find(written_);
        if (next == finished_.end()) return {};
        Result<std::string> member = std::move(next->second);
        finished_.erase(next);
        // Writing without the lock lets workers go on storing results during slow output.
        lock.unlock();
        if (!member) return fail(Error::wrap(path_ + ": ", member.error()));
        TRY(writeAll(fd_, *member, path_));
        ++written_;
        wait = false;
    }
}

void ParallelGzip::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return closing_ || !todo_.empty(); });
        if (closing_) return;
        auto job = todo_.extract(todo_.begin());
        // Unlocked while compressing, or the workers would run one at a time.
        lock.unlock();
        Result<std::string> member = gzipMember(job.mapped());
        lock.lock();
        finished_.emplace(job.key(), std::move(member));
        done_.notify_all();
    }
}

}  // namespace quillhaven
