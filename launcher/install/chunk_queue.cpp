/*
 * Passes a bounded set of buffers round between a filling and a draining thread: takeEmpty, put,
 * takeFull, giveBack, then takeEmpty again. The count limit is what holds a fast filler back, as
 * put itself doesn't wait. finish lets the drainer empty the queue before it ends, while stop
 * turns the filler away at once.
 */
#include "launcher/install/chunk_queue.h"

#include <vector>

namespace quillhaven {

namespace {

// Buffers of ended queues, for the next ones; a few, so memory stays small.
constexpr size_t kMostSpares = 8;

struct Spares {
    std::mutex mutex;
    std::vector<Chunk> chunks;  // each with its capacity in size
};

Spares& spares() {
    static Spares s;
    return s;
}

Chunk newChunk(size_t capacity) {
    Spares& s = spares();
    {
        std::lock_guard lock(s.mutex);
        for (auto it = s.chunks.begin(); it != s.chunks.end(); ++it) {
            if (it->size != capacity) continue;
            Chunk c = std::move(*it);
            s.chunks.erase(it);
            return c;
        }
    }
    return {std::unique_ptr<char[]>(new char[capacity]), capacity};
}

void keepSpares(std::deque<Chunk>& chunks, size_t capacity) {
    Spares& s = spares();
    std::lock_guard lock(s.mutex);
    // Spares past the limit stay in the deque and are freed with it.
    for (Chunk& c : chunks) {
        if (s.chunks.size() == kMostSpares) return;
        c.size = capacity;
        s.chunks.push_back(std::move(c));
    }
}

}  // namespace

// Reads both deques without mutex_, so the threads using the queue must have ended.
ChunkQueue::~ChunkQueue() {
    keepSpares(empty_, capacity_);
    keepSpares(full_, capacity_);
}

std::optional<Chunk> ChunkQueue::takeEmpty() {
    std::unique_lock lock(mutex_);
    // Buffers are made only on demand. Counting one before unlocking keeps the limit while it is
    // allocated outside the lock: with a count of 4, a fifth call waits for giveBack.
    if (empty_.empty() && made_ < count_ && !stopped_) {
        ++made_;
        lock.unlock();
        Chunk c = newChunk(capacity_);
        c.size = 0;
        return c;
    }
    emptyReady_.wait(lock, [&] { return stopped_ || !empty_.empty(); });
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
    // Still empty after the wait means finished; chunks put before finish are handed out first.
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
    // Wakes one waiter, enough for a single filling thread.
    emptyReady_.notify_one();
}

}  // namespace quillhaven
