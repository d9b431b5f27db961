/*
 * Moves buffers in a circle between a producer and a consumer: takeEmpty, put, takeFull, giveBack.
 * One mutex guards both deques and the flags, and each direction has its own condition variable.
 * Buffers still in a queue when it is destroyed go to a process-wide pool, which later queues
 * search before allocating.
 */
#include "launcher/transfer/buffer_queue.h"

#include <vector>

namespace quillhaven {

namespace {

// Buffers of ended queues, for the next ones; a few, so memory stays small.
constexpr size_t kMostSpares = 8;

struct Spares {
    std::mutex mutex;
    std::vector<Buffer> buffers;  // each with its capacity in size
};

Spares& spares() {
    static Spares s;
    return s;
}

Buffer newBuffer(size_t capacity) {
    Spares& s = spares();
    {
        std::lock_guard lock(s.mutex);
        for (auto it = s.buffers.begin(); it != s.buffers.end(); ++it) {
            // A spare's size field holds its capacity, so this is an exact match; a larger spare
            // isn't used.
            if (it->size != capacity) continue;
            Buffer c = std::move(*it);
            s.buffers.erase(it);
            return c;
        }
    }
    return {std::unique_ptr<char[]>(new char[capacity]), capacity};
}

void keepSpares(std::deque<Buffer>& buffers, size_t capacity) {
    Spares& s = spares();
    std::lock_guard lock(s.mutex);
    for (Buffer& c : buffers) {
        // With the pool full, the remaining buffers stay in the deque and are freed with it.
        if (s.buffers.size() == kMostSpares) return;
        c.size = capacity;
        s.buffers.push_back(std::move(c));
    }
}

}  // namespace

// Both threads must have finished with the queue by now: the deques are read here without mutex_.
BufferQueue::~BufferQueue() {
    keepSpares(empty_, capacity_);
    keepSpares(full_, capacity_);
}

std::optional<Buffer> BufferQueue::takeEmpty() {
    std::unique_lock lock(mutex_);
    if (empty_.empty() && made_ < count_ && !stopped_) {
        // Counted under the lock, so no more than count_ are made; the allocation itself then runs
        // unlocked and doesn't hold up the consumer.
        ++made_;
        lock.unlock();
        Buffer c = newBuffer(capacity_);
        c.size = 0;
        return c;
    }
    emptyReady_.wait(lock, [&] { return stopped_ || !empty_.empty(); });
    // A stop wins even when an empty buffer is ready.
    if (stopped_) return std::nullopt;
    Buffer c = std::move(empty_.front());
    empty_.pop_front();
    c.size = 0;
    return c;
}

void BufferQueue::put(Buffer buffer) {
    {
        std::lock_guard lock(mutex_);
        full_.push_back(std::move(buffer));
    }
    fullReady_.notify_one();
}

void BufferQueue::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    fullReady_.notify_one();
}

std::optional<Buffer> BufferQueue::takeFull() {
    std::unique_lock lock(mutex_);
    fullReady_.wait(lock, [&] { return finished_ || !full_.empty(); });
    // Buffers queued before finish() are still handed out; the stream ends only once full_ is
    // empty.
    if (full_.empty()) return std::nullopt;
    Buffer c = std::move(full_.front());
    full_.pop_front();
    return c;
}

void BufferQueue::giveBack(Buffer buffer) {
    {
        std::lock_guard lock(mutex_);
        empty_.push_back(std::move(buffer));
    }
    emptyReady_.notify_one();
}

void BufferQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    emptyReady_.notify_one();
}

}  // namespace quillhaven
