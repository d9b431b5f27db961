// Raw deflate streams decompressed with ISA-L, which picks the fastest code
// the processor supports at run time; and its CRC-32 (zlib's polynomial).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

// ISA-L's own state, declared where ISA-L declares it.
struct inflate_state;

namespace quillhaven {

class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(Inflater&&) noexcept;
    Inflater& operator=(Inflater&&) noexcept;

    // What a stream holds: deflate data alone, or a gzip member's deflate
    // data and its 8-byte trailer (the header is the caller's to read).
    enum class Framing { raw, gzipMember };
    // Makes ready for a new stream.
    void restart(Framing framing);
    // Decompresses from in, moving it past what was used, into up to size
    // bytes at out, and returns the count written; none when the data is
    // damaged. Bytes after the stream's end are left in in.
    std::optional<size_t> run(std::string_view& in, char* out, size_t size);
    // The stream has been decompressed and handed out whole, the gzip
    // trailer read (its CRC and length are not held against the data).
    bool finished() const;

private:
    std::unique_ptr<::inflate_state> state_;
};

// The CRC-32 of bytes, continuing from crc (0 to start).
uint32_t crc32Of(uint32_t crc, std::string_view bytes);

}  // namespace quillhaven
