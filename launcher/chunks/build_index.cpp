#include "launcher/chunks/build_index.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "launcher/base/text.h"
#include "launcher/platform/files.h"

namespace quillhaven {

namespace {

constexpr std::string_view kHeader = "quillhaven-index 1";
// A path of 4096 bytes percent-encoded whole, twice for a link, and the words.
constexpr size_t kLongestLine = 3 * 4096 * 2 + 64;

bool plainByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '~' || c == '/' || c == '+' || c == ',';
}

std::string percentEncode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (plainByte(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A path may hold any byte but NUL, which no file name can.
std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    if (out.empty() || out.find('\0') != std::string::npos) return std::nullopt;
    return out;
}

// The line's words split at single spaces.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    while (true) {
        size_t space = line.find(' ');
        out.push_back(line.substr(0, space));
        if (space == std::string_view::npos || out.size() > 5) return out;
        line.remove_prefix(space + 1);
    }
}

class Reader {
public:
    Result<BuildIndex> read(std::string_view text) {
        if (text.size() > kLargestIndex)
            return fail("bad index: larger than " + std::to_string(kLargestIndex) + " bytes");
        while (!text.empty()) {
            ++line_;
            size_t end = text.find('\n');
            std::string_view line = text.substr(0, end);
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line.size() > kLongestLine) return bad("the line is too long");
            if (line_ == 1) {
                if (line != kHeader) return bad("not a quillhaven-index 1 file");
                continue;
            }
            if (line.empty()) continue;
            TRY(entry(words(line)));
        }
        if (line_ == 0) return fail("bad index: empty");
        TRY(closeFile());
        return std::move(index_);
    }

private:
    std::unexpected<Error> bad(const std::string& why) const {
        return fail("bad index: line " + std::to_string(line_) + ": " + why);
    }

    Result<> entry(const std::vector<std::string_view>& w) {
        if (w[0] == "file" && w.size() == 4) {
            TRY(closeFile());
            auto mode = parseCount(w[1], 8);
            auto size = parseCount(w[2]);
            auto path = percentDecode(w[3]);
            if (!mode || *mode > 07777) return bad("bad mode " + quote(w[1]));
            if (!size) return bad("bad size " + quote(w[2]));
            if (!path) return bad("bad path " + quote(w[3]));
            TRY(newPath(*path));
            index_.files.push_back({.path = std::move(*path), .mode = static_cast<uint32_t>(*mode & 0777), .size = *size});
            filled_ = 0;
            inFile_ = true;
            return {};
        }
        if (w[0] == "chunk" && w.size() == 4) {
            if (!inFile_) return bad("a chunk outside a file");
            auto size = parseCount(w[2]);
            auto stored = parseCount(w[3]);
            if (!isSha256Hex(w[1])) return bad("bad hash " + quote(w[1]));
            if (!size || *size < 1 || *size > kLargestChunk) return bad("bad chunk size " + quote(w[2]));
            if (!stored || *stored < 1 || *stored > kLargestStoredChunk) return bad("bad stored size " + quote(w[3]));
            const ChunkHash hash(w[1]);
            if (auto [known, added] = sizes_.try_emplace(hash, *size); !added && known->second != *size)
                return bad("chunk " + std::string(w[1]) + " given two sizes");
            IndexFile& f = index_.files.back();
            filled_ += *size;
            if (filled_ > f.size) return bad("the chunks of " + quote(f.path) + " exceed its size");
            f.chunks.push_back({hash, *size, *stored});
            return {};
        }
        if (w[0] == "link" && w.size() == 3) {
            TRY(closeFile());
            auto path = percentDecode(w[1]);
            auto target = percentDecode(w[2]);
            if (!path || !target) return bad("bad link");
            TRY(newPath(*path));
            index_.links.push_back({std::move(*path), std::move(*target)});
            return {};
        }
        if (w[0] == "file" || w[0] == "chunk" || w[0] == "link") return bad("a malformed " + std::string(w[0]) + " line");
        return bad("unknown entry " + quote(w[0]));
    }

    Result<> newPath(const std::string& path) {
        // Such an entry would be written over the whole version.
        if (cleanPath(path) == ".") return bad(quote(path) + " names the build's folder itself");
        if (paths_.size() == kMostIndexEntries)
            return bad("more than " + std::to_string(kMostIndexEntries) + " files and links");
        if (!paths_.insert(path).second) return bad(quote(path) + " given twice");
        return {};
    }

    // The file just read must be whole.
    Result<> closeFile() {
        if (inFile_ && filled_ != index_.files.back().size)
            return bad("the chunks of " + quote(index_.files.back().path) + " fall short of its size");
        // The room a growing list kept would stay taken while the index is used.
        if (inFile_) index_.files.back().chunks.shrink_to_fit();
        inFile_ = false;
        return {};
    }

    size_t line_ = 0;
    BuildIndex index_;
    int64_t filled_ = 0;
    // Whether a chunk line has a file to belong to.
    bool inFile_ = false;
    std::unordered_set<std::string> paths_;
    std::unordered_map<ChunkHash, int64_t, ChunkHash::Hasher> sizes_;
};

}  // namespace

ChunkHash::ChunkHash(std::string_view hex) {
    if (!isSha256Hex(hex)) return;
    for (size_t i = 0; i < bytes_.size(); ++i)
        bytes_[i] = static_cast<unsigned char>(hexDigit(hex[2 * i]) << 4 | hexDigit(hex[2 * i + 1]));
}

std::string ChunkHash::hex() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes_) {
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
    }
    return out;
}

size_t ChunkHash::Hasher::operator()(const ChunkHash& h) const {
    size_t out;
    std::memcpy(&out, h.bytes_.data(), sizeof out);
    return out;
}

Result<BuildIndex> parseIndex(std::string_view text) { return Reader().read(text); }

std::string writeIndex(const BuildIndex& index) {
    std::string out(kHeader);
    out += '\n';
    char mode[16];
    for (const IndexFile& f : index.files) {
        auto end = std::to_chars(mode, mode + sizeof mode, f.mode, 8).ptr;
        out += "file " + std::string(mode, end) + " " + std::to_string(f.size) + " " + percentEncode(f.path) + "\n";
        for (const ChunkRef& c : f.chunks)
            out += "chunk " + c.sha256.hex() + " " + std::to_string(c.size) + " " + std::to_string(c.stored) + "\n";
    }
    for (const IndexLink& l : index.links) out += "link " + percentEncode(l.path) + " " + percentEncode(l.target) + "\n";
    return out;
}

}  // namespace quillhaven
