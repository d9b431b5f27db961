// Small archives built inside the tests: raw tar headers (so that old-style,
// link and long-name records can be written exactly), gzip through zlib, zip
// entries with a chosen creator system and attributes through minizip, and
// zip64 records written byte by byte.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/platform/files.h"
#include "tests/unit/file_helpers.h"
#include "tests/unit/temp_dir.h"

namespace quillhaven {

namespace archivefx {

struct TarEntry {
    std::string name;
    char type = '0';
    unsigned mode = 0644;
    std::string content;
    std::string link;
};

// Zero-padded octal filling width - 1 bytes, then a NUL.
inline void putOctal(char* field, size_t width, unsigned long long value) {
    for (size_t i = width - 1; i-- > 0; value >>= 3) field[i] = static_cast<char>('0' + (value & 7));
    field[width - 1] = '\0';
}

inline std::string tarHeader(const TarEntry& e, bool gnuMagic = false) {
    std::string h(512, '\0');
    std::memcpy(h.data(), e.name.data(), std::min<size_t>(e.name.size(), 100));
    putOctal(&h[100], 8, e.mode);
    putOctal(&h[108], 8, 0);
    putOctal(&h[116], 8, 0);
    putOctal(&h[124], 12, e.content.size());
    putOctal(&h[136], 12, 1700000000);
    h[156] = e.type;
    std::memcpy(&h[157], e.link.data(), std::min<size_t>(e.link.size(), 100));
    if (gnuMagic) std::memcpy(&h[257], "ustar  ", 8);
    else if (e.type != '\0') std::memcpy(&h[257], "ustar\00000", 8);
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(&h[148], 8, "%06o", sum);
    return h;
}

inline std::string padded(std::string data) {
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
}

// A ustar stream; names longer than 100 bytes get a GNU long-name record.
inline std::string tarStream(const std::vector<TarEntry>& entries) {
    std::string out;
    for (const TarEntry& e : entries) {
        if (e.name.size() > 100) {
            TarEntry longName{"././@LongLink", 'L', 0644, e.name + '\0', ""};
            out += tarHeader(longName, true) + padded(longName.content);
        }
        out += tarHeader(e) + padded(e.content);
    }
    return out + std::string(1024, '\0');
}

// A PAX extended header record carrying the path of the entry after it.
inline std::string paxPath(const std::string& path) {
    std::string record = " path=" + path + "\n";
    size_t len = record.size() + 1;
    while (std::to_string(len).size() + record.size() != len) ++len;
    TarEntry x{"PaxHeader", 'x', 0644, std::to_string(len) + record, ""};
    return tarHeader(x) + padded(x.content);
}

// Deflate data at level 6 with the given zlib window bits (which choose the wrapper).
inline std::string deflateWith(const std::string& data, int windowBits) {
    std::string out(compressBound(data.size()) + 64, '\0');
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string gzip(const std::string& data) { return deflateWith(data, 15 + 16); }

// Bytes that no compressor shrinks, so that the archive is as large as its content.
inline std::string noise(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    for (char& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

// Deflate data without a wrapper, as zip entries and gzip members hold it.
inline std::string rawDeflate(const std::string& data) { return deflateWith(data, -MAX_WBITS); }

enum Creator : unsigned { fromMsdos = 0, fromUnix = 3, fromNtfs = 11, fromVfat = 14, fromMacos = 19, fromAcorn = 13 };

struct ZipEntry {
    std::string name;
    std::string content;
    unsigned creator = fromUnix;
    unsigned long attrs = 0100644ul << 16;
    int method = Z_DEFLATED;
    // When set, content goes in as it is, under the given method, with these
    // recorded values rather than the true ones.
    bool raw = false;
    unsigned long recordedCrc = 0;
    unsigned long long recordedSize = 0;
};

inline void writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    for (const ZipEntry& e : entries) {
        zip_fileinfo info{};
        info.external_fa = e.attrs;
        zipOpenNewFileInZip4_64(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, e.method,
                                e.method ? Z_DEFAULT_COMPRESSION : 0, e.raw, -MAX_WBITS, 8,
                                Z_DEFAULT_STRATEGY, nullptr, 0, (e.creator << 8) | 20, 0, 0);
        zipWriteInFileInZip(zf, e.content.data(), static_cast<unsigned>(e.content.size()));
        if (e.raw) zipCloseFileInZipRaw64(zf, e.recordedSize, e.recordedCrc);
        else zipCloseFileInZip(zf);
    }
    zipClose(zf, nullptr);
}

// Little-endian integer of width bytes.
inline std::string le(unsigned long long v, size_t width) {
    std::string out;
    for (size_t i = 0; i < width; ++i, v >>= 8) out += static_cast<char>(v & 0xff);
    return out;
}

// A zip of stored Unix files whose central records keep the size, the
// compressed size and the header's offset in the zip64 field (all ones in
// their own fields), as writers do from 4 GiB up. Each record's zip64 field
// keeps only its first zip64Bytes bytes of those 24.
inline std::string zip64Zip(const std::vector<std::pair<std::string, std::string>>& files,
                            size_t zip64Bytes = 24) {
    std::string local, central;
    for (const auto& [name, content] : files) {
        const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(content.data()), content.size());
        const size_t offset = local.size();
        local += "PK\x03\x04" + le(45, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0x21, 2) + le(crc, 4) +
                 le(content.size(), 4) + le(content.size(), 4) + le(name.size(), 2) + le(0, 2) + name + content;
        const std::string zip64 =
            (le(content.size(), 8) + le(content.size(), 8) + le(offset, 8)).substr(0, zip64Bytes);
        central += "PK\x01\x02" + le(3 << 8 | 45, 2) + le(45, 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0x21, 2) +
                   le(crc, 4) + le(0xffffffff, 4) + le(0xffffffff, 4) + le(name.size(), 2) +
                   le(4 + zip64.size(), 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0100644ul << 16, 4) +
                   le(0xffffffff, 4) + name + le(1, 2) + le(zip64.size(), 2) + zip64;
    }
    return local + central + "PK\x05\x06" + le(0, 2) + le(0, 2) + le(files.size(), 2) + le(files.size(), 2) +
           le(central.size(), 4) + le(local.size(), 4) + le(0, 2);
}

}  // namespace archivefx

}  // namespace quillhaven
