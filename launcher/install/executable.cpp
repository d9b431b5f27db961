/*
 * Judges by its header whether a file is an x86-64 program. checkExecutableFile reads the start of
 * the file and hands it to checkExecutableFormat, which takes the PE test for "windows" and the
 * ELF test for any other os. Both tests get their numbers through field, whose 0 for a missing one
 * matches no accepted value, so a cut-off file is refused.
 */
#include "launcher/install/executable.h"

#include <fcntl.h>

#include <cstdint>

#include "launcher/platform/files.h"

namespace quillhaven {

namespace {

// Little-endian field of width bytes at offset; 0 past the end of head.
uint32_t field(std::string_view head, size_t offset, size_t width) {
    // Subtracting, rather than adding width to offset, can't wrap around for a huge offset.
    if (offset > head.size() || head.size() - offset < width) return 0;
    uint32_t value = 0;
    // Goes from the last byte down: 64 86 gives 0x86, then 0x8664.
    for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(head[offset + i]);
    return value;
}

bool isElfX8664(std::string_view head) {
    constexpr uint32_t kExecutable = 2, kPositionIndependent = 3, kX8664 = 62;
    const uint32_t type = field(head, 16, 2);
    return head.starts_with("\x7f" "ELF") && field(head, 4, 1) == 2 /* 64-bit */ &&
           field(head, 5, 1) == 1 /* little-endian */ && (type == kExecutable || type == kPositionIndependent) &&
           field(head, 18, 2) == kX8664;
}

bool isPeX8664(std::string_view head) {
    constexpr uint32_t kAmd64 = 0x8664, kPe32Plus = 0x20b;
    constexpr uint32_t kExecutableImage = 0x0002, kDll = 0x2000;
    if (!head.starts_with("MZ")) return false;
    const size_t pe = field(head, 0x3c, 4);
    // The bound is tested before substr, which throws when pe lies beyond head.
    if (pe == 0 || pe > head.size() || head.substr(pe).substr(0, 4) != std::string_view("PE\0\0", 4)) return false;
    const uint32_t characteristics = field(head, pe + 22, 2);
    return field(head, pe + 4, 2) == kAmd64 && field(head, pe + 24, 2) == kPe32Plus &&
           (characteristics & kExecutableImage) != 0 && (characteristics & kDll) == 0;
}

}  // namespace

Result<> checkExecutableFormat(std::string_view head, std::string_view os) {
    if (os == "windows") {
        if (isPeX8664(head)) return {};
        return fail("not a Windows x86-64 executable");
    }
    if (isElfX8664(head)) return {};
    return fail("not a Linux x86-64 executable");
}

Result<> checkExecutableFile(const std::string& path, std::string_view os) {
    // With O_NONBLOCK, opening a FIFO doesn't wait for a writer.
    Fd fd = TRY(openFile(path, O_RDONLY | O_NONBLOCK));
    std::string head(kExecutableHeadSize, '\0');
    size_t got = 0;
    // One read may give fewer bytes than asked for; 0 means the file ended early.
    while (got < head.size()) {
        const size_t n = TRY(readSome(fd.get(), head.data() + got, head.size() - got, path));
        if (n == 0) break;
        got += n;
    }
    head.resize(got);
    return checkExecutableFormat(head, os);
}

}  // namespace quillhaven
