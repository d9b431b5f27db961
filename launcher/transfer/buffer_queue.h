// A fixed set of byte buffers passed from one thread to another, so that two
// stages of a stream (say, decompressing and writing) overlap while memory
// stays bounded by the buffers made up front.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "launcher/base/error.h"

namespace quillhaven {

// One buffer and the count of bytes it holds.
struct Buffer {
    std::unique_ptr<char[]> data;
    size_t size = 0;
};

// The producer takes empty buffers, fills them and puts them; the consumer
// takes full ones in order and gives them back. Either side may end the
// stream: the producer when it has nothing more (finish), the consumer when
// it wants nothing more (stop), which makes the producer's next take fail.
//
// Buffers are made as they are first needed, up to count, and kept for the
// next queue when this one ends: fresh memory for every file costs more in
// page faults than writing the file does.
class BufferQueue {
public:
    BufferQueue(size_t count, size_t capacity) : count_(count), capacity_(capacity) {}
    ~BufferQueue();
    BufferQueue(const BufferQueue&) = delete;
    BufferQueue& operator=(const BufferQueue&) = delete;
    size_t capacity() const { return capacity_; }

    // Producer: an empty buffer, waiting for one; none once stopped.
    std::optional<Buffer> takeEmpty();
    void put(Buffer buffer);
    void finish();

    // Consumer: the next full buffer, waiting for one; none once finished and drained.
    std::optional<Buffer> takeFull();
    void giveBack(Buffer buffer);
    void stop();

private:
    const size_t count_;
    const size_t capacity_;
    size_t made_ = 0;
    std::mutex mutex_;
    std::condition_variable emptyReady_;
    std::condition_variable fullReady_;
    std::deque<Buffer> empty_;
    std::deque<Buffer> full_;
    bool finished_ = false;
    bool stopped_ = false;
};

// Runs fn on a new thread; an error, not an exception, when the system can't
// start one.
template <class Fn>
Result<std::jthread> startThread(std::string_view what, Fn&& fn) {
    try {
        return std::jthread(std::forward<Fn>(fn));
    } catch (const std::system_error& e) {
        return fail(Error::sys("start a thread for", what, e.code().value()));
    }
}

}  // namespace quillhaven
