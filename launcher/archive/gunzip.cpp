/*
 * Turns a gzip file into plain bytes as a small state machine: read() parses a member's header,
 * inflates its body, and returns to the header stage once that stream finishes. Input passes
 * through unread_, a view into buffer_ that have() refills and the parsing steps and the inflater
 * shorten from the front. A refill moves the bytes, so pointers taken from unread_ hold only until
 * the next have().
 */
#include "launcher/archive/gunzip.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "launcher/platform/files.h"

namespace quillhaven {

namespace {

// Each read of the archive: few system calls, and it stays in the CPU cache.
constexpr size_t kInput = size_t(256) << 10;

// Header flag bits; the three highest are reserved.
constexpr unsigned char kExtra = 0x04, kName = 0x08, kComment = 0x10, kHeaderCrc = 0x02, kReserved = 0xe0;
constexpr size_t kHeader = 10;

Error truncated() { return Error("truncated gzip input"); }

}  // namespace

GzipReader::GzipReader(int fd, std::string path, DropBehind drop)
    : fd_(fd), path_(std::move(path)), buffer_(new char[kInput]), drop_(drop) {}

Result<bool> GzipReader::have(size_t n) {
    while (unread_.size() < n && !fileEnded_) {
        // Leftover bytes move to the front, so that a field split between two reads ends up
        // contiguous; memmove because the two ranges may overlap. n must stay within kInput, as a
        // full buffer leaves no room to read into.
        const size_t held = unread_.size();
        if (held > 0) std::memmove(buffer_.get(), unread_.data(), held);
        const size_t got = TRY(readSome(fd_, buffer_.get() + held, kInput - held, path_));
        if (got == 0) fileEnded_ = true;
        offset_ += static_cast<int64_t>(got);
        drop_.readTo(offset_);
        unread_ = std::string_view(buffer_.get(), held + got);
    }
    return unread_.size() >= n;
}

Result<> GzipReader::skip(size_t n) {
    while (n > 0) {
        if (!TRY(have(1))) return fail(truncated());
        const size_t k = std::min(n, unread_.size());
        unread_.remove_prefix(k);
        n -= k;
    }
    return {};
}

Result<> GzipReader::skipPastZero() {
    for (;;) {
        if (!TRY(have(1))) return fail(truncated());
        const size_t zero = unread_.find('\0');
        if (zero != std::string_view::npos) {
            unread_.remove_prefix(zero + 1);
            return {};
        }
        unread_ = {};
    }
}

Result<bool> GzipReader::startMember() {
    const bool first = std::exchange(firstMember_, false);
    const bool whole = TRY(have(kHeader));
    const auto* h = reinterpret_cast<const unsigned char*>(unread_.data());
    // whole is tested first, so a short header is never indexed.
    const bool valid = whole && h[0] == 0x1f && h[1] == 0x8b && h[2] == 8 && (h[3] & kReserved) == 0;
    if (!valid) {
        if (first) return fail("gzip: invalid header");
        return false;  // trailing bytes that start no member
    }
    const unsigned char flags = h[3];
    unread_.remove_prefix(kHeader);
    if (flags & kExtra) {
        if (!TRY(have(2))) return fail(truncated());
        const auto* x = reinterpret_cast<const unsigned char*>(unread_.data());
        // Little-endian: bytes 02 01 give 2 + 256 = 258.
        const size_t length = x[0] | x[1] << 8;
        unread_.remove_prefix(2);
        TRY(skip(length));
    }
    // The optional fields carry no tags, so they must be passed in the order they are stored.
    if (flags & kName) TRY(skipPastZero());
    if (flags & kComment) TRY(skipPastZero());
    if (flags & kHeaderCrc) TRY(skip(2));
    inflater_.restart(Inflater::Framing::gzipMember);
    return true;
}

Result<size_t> GzipReader::read(char* out, size_t size) {
    for (;;) {
        switch (stage_) {
        case Stage::end:
            return 0;
        case Stage::header:
            stage_ = TRY(startMember()) ? Stage::body : Stage::end;
            continue;
        case Stage::body:
            break;
        }
        // Kept to detect a run without progress: if 5 bytes were held and 5 remain, have(6) forces
        // a further read.
        const size_t before = unread_.size();
        const std::optional<size_t> n = inflater_.run(unread_, out, size);
        if (!n) return fail("gzip decompression failed");
        // Set before returning, so the next call starts on whatever follows this member, still
        // held in unread_.
        if (inflater_.finished()) stage_ = Stage::header;
        if (*n > 0) return *n;
        // Nothing came out of what was at hand: the stream needs more of the file.
        if (stage_ == Stage::body && unread_.size() == before && !TRY(have(before + 1))) return fail(truncated());
    }
}

}  // namespace quillhaven
