// The first bytes of executables, as the format check reads them.
#pragma once

#include <cstdint>
#include <string>

namespace quillhaven {

// A 64-byte ELF header with the given class, byte order, type and machine.
inline std::string elf(char elfClass, char byteOrder, uint16_t type, uint16_t machine) {
    std::string h(64, '\0');
    h.replace(0, 4, "\x7f" "ELF");
    h[4] = elfClass;
    h[5] = byteOrder;
    h[16] = static_cast<char>(type & 0xff);
    h[18] = static_cast<char>(machine & 0xff);
    return h;
}

// A DOS stub pointing at a PE header with the given machine, optional-header
// magic and characteristics.
inline std::string pe(uint16_t machine, uint16_t magic, uint16_t characteristics, uint32_t at = 0x80) {
    std::string h(at + 64, '\0');
    h.replace(0, 2, "MZ");
    for (int i = 0; i < 4; ++i) h[0x3c + i] = static_cast<char>(at >> (8 * i));
    h.replace(at, 4, std::string("PE\0\0", 4));
    auto put16 = [&](size_t off, uint16_t v) {
        h[off] = static_cast<char>(v & 0xff);
        h[off + 1] = static_cast<char>(v >> 8);
    };
    put16(at + 4, machine);
    put16(at + 22, characteristics);
    put16(at + 24, magic);
    return h;
}

}  // namespace quillhaven
