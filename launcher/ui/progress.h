// Where a long task reports how far it has come: the UI's window or terminal
// sinks, or nowhere.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillhaven {

// What the bytes counted are: downloaded, written to the disk, or read
// back and checked there.
enum class Work { download, write, check };

class Progress {
public:
    virtual ~Progress() = default;
    // done and total in bytes; a total below 1 means the size is unknown.
    virtual void fraction(int64_t done, int64_t total, Work work) = 0;
    virtual void status(std::string_view text) = 0;
};

class NoProgress : public Progress {
public:
    void fraction(int64_t, int64_t, Work) override {}
    void status(std::string_view) override {}
};

// A count of the bytes of one piece of work, shown as it grows: each time
// the percentage moves, so that a build of many small chunks doesn't flood
// the terminal or the window with the same figure.
class Tally {
public:
    Tally(Progress& progress, Work work) : progress_(progress), work_(work) {}
    // More bytes to do.
    void expect(int64_t bytes) { total_ += bytes; }
    void add(int64_t bytes) {
        done_ += bytes;
        const int64_t percent = total_ > 0 ? done_ * 100 / total_ : 0;
        if (percent == shown_) return;
        shown_ = percent;
        progress_.fraction(done_, total_, work_);
    }
    int64_t done() const { return done_; }

private:
    Progress& progress_;
    Work work_;
    int64_t done_ = 0;
    int64_t total_ = 0;
    int64_t shown_ = -1;
};

}  // namespace quillhaven
