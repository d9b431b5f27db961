/*
 * Compresses chunks and writes them to disk on a pool of threads fed from a bounded queue. add()
 * puts jobs in, work() runs on each thread and takes them out, and finish() waits until none is
 * queued or under way. One mutex guards the shared state, and the first failure empties the queue
 * and is handed to later callers.
 */
#include "publish/chunk_writer.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>

#include "launcher/platform/files.h"

namespace quillhaven {

namespace {

// libdeflate's level 6 matches zlib's default in size at several times its
// speed on the same data.
constexpr int kLevel = 6;

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

Result<std::string> deflateChunk(std::string_view bytes) {
    std::unique_ptr<libdeflate_compressor, CompressorFree> c(libdeflate_alloc_compressor(kLevel));
    if (!c) return fail("deflate: out of memory");
    // Sized for the worst case, so the result always fits; resize then cuts it to the real length.
    std::string out(libdeflate_deflate_compress_bound(c.get(), bytes.size()), '\0');
    const size_t n = libdeflate_deflate_compress(c.get(), bytes.data(), bytes.size(), out.data(), out.size());
    if (n == 0) return fail("deflate: failed");
    out.resize(n);
    return out;
}

ChunkWriter::ChunkWriter(unsigned workers) {
    // hardware_concurrency may give 0, and a pool without threads would leave add() waiting
    // forever. With 8 cores there are 16 workers and room for 32 jobs.
    workers = std::max(1u, workers);
    capacity_ = 2 * workers;
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

// Drops jobs still waiting, while those under way are completed. workers_ is declared last, so its
// threads are joined before the mutex and queue go.
ChunkWriter::~ChunkWriter() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        jobs_.clear();
    }
    queued_.notify_all();
}

Result<> ChunkWriter::add(std::string path, std::string bytes) {
    std::unique_lock lock(mutex_);
    taken_.wait(lock, [this] { return jobs_.size() < capacity_ || failure_; });
    if (failure_) return fail(*failure_);
    jobs_.push_back({std::move(path), std::move(bytes)});
    queued_.notify_one();
    return {};
}

Result<> ChunkWriter::finish() {
    std::unique_lock lock(mutex_);
    // An empty queue isn't enough: a job taken out but not yet written counts in busy_.
    taken_.wait(lock, [this] { return (jobs_.empty() && busy_ == 0) || failure_; });
    if (failure_) return fail(*failure_);
    return {};
}

void ChunkWriter::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        if (closing_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
        taken_.notify_all();
        lock.unlock();
        auto written = [&]() -> Result<int64_t> {
            const std::string stored = TRY(deflateChunk(job.bytes));
            TRY(writeFileAtomic(job.path, stored, kFilePermissions));
            return static_cast<int64_t>(stored.size());
        }();
        lock.lock();
        --busy_;
        if (written) {
            stored_[job.path] = *written;
            storedBytes_ += *written;
        } else if (!failure_) {
            failure_ = written.error();
            jobs_.clear();
        }
        taken_.notify_all();
    }
}

}  // namespace quillhaven
