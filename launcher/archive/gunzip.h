// A gzip file decompressed as one stream of bytes, member after member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "launcher/archive/inflate.h"
#include "launcher/base/error.h"
#include "launcher/platform/files.h"

namespace quillhaven {

// Errors read "gzip: invalid header" when the file does not start as gzip,
// "gzip decompression failed" for damaged data and "truncated gzip input"
// when the file ends inside a member. Whatever follows a member and is not
// the start of another is ignored, as gzip itself does; the members' CRC and
// length fields are not checked (the whole file's SHA-256 has been).
class GzipReader {
public:
    // The file is read in order from its start; drop gives back what has
    // been read.
    GzipReader(int fd, std::string path, DropBehind drop = {});
    // Up to size decompressed bytes into out; 0 at the end.
    Result<size_t> read(char* out, size_t size);

private:
    enum class Stage { header, body, end };
    // At least n unread bytes at hand unless the file ends first; false then.
    Result<bool> have(size_t n);
    Result<> skip(size_t n);
    Result<> skipPastZero();
    // Reads a member's header; false when there is no further member.
    Result<bool> startMember();

    int fd_;
    std::string path_;
    std::unique_ptr<char[]> buffer_;
    std::string_view unread_;
    bool fileEnded_ = false;
    int64_t offset_ = 0;
    DropBehind drop_;
    bool firstMember_ = true;
    Stage stage_ = Stage::header;
    Inflater inflater_;
};

}  // namespace quillhaven
