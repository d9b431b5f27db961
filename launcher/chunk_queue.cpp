/*
 * Moves buffers round a loop between a filling and an emptying side: takeEmpty, put, takeFull,
 * giveBack. The buffers are allocated up front, so a slow emptying side makes takeEmpty wait
 * instead of letting memory grow.
 */
#include "launcher/chunk_queue.h"

ChunkQueue::ChunkQueue(size_t count, size_t capacity) : capacity_(capacity) {
    for (size_t i = 0; i < count; ++i) empty_.push_back({std::unique_ptr<char[]>(new char[capacity]), 0});
}

std::optional<Chunk> ChunkQueue::takeEmpty() {
    std::unique_lock lock(mutex_);
    emptyReady_.wait(lock, [&] { return stopped_ || !empty_.empty(); });
    // A stop wins even while empty buffers remain.
    if (stopped_) return std::nullopt;
    Chunk c = std::move(empty_.front());
    empty_.pop_front();
    c.size = 0;
    return c;
}

void ChunkQueue::put(Chunk chunk) {
    {
        std::lock_guard lock(mutex_);
        full_.push_back(std::move(chunk));
    }
    fullReady_.notify_one();
}

void ChunkQueue::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    fullReady_.notify_one();
}

std::optional<Chunk> ChunkQueue::takeFull() {
    std::unique_lock lock(mutex_);
    fullReady_.wait(lock, [&] { return finished_ || !full_.empty(); });
    // Tests full_, not finished_: chunks queued before finish() are still handed out, and only
    // then does the caller get nothing.
    if (full_.empty()) return std::nullopt;
    Chunk c = std::move(full_.front());
    full_.pop_front();
    return c;
}

void ChunkQueue::giveBack(Chunk chunk) {
    {
        std::lock_guard lock(mutex_);
        empty_.push_back(std::move(chunk));
    }
    emptyReady_.notify_one();
}

void ChunkQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    emptyReady_.notify_one();
}
