/*
 * Turns index text into a BuildIndex and back. Text arrives in pieces: State joins them into
 * lines, checks the header and an optional from line, then turns file, chunk and link lines into
 * entries, a chunk belonging to the file line before it. What one line or the running totals can
 * show is refused at once; repeated paths and a hash with two sizes need the whole index, so
 * finish sorts and looks for them. The first error sticks, and a successful finish uses the reader
 * up.
 */
#include "launcher/chunks/build_index.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include "launcher/base/text.h"
#include "launcher/platform/files.h"

namespace quillhaven {

namespace {

constexpr std::string_view kHeader = "quillhaven-index 1";
// A path of 4096 bytes percent-encoded whole, twice for a link, and the words.
constexpr size_t kLongestLine = 3 * 4096 * 2 + 64;

// Space, line ends and '%' must stay out of this set: lines are split at the first two, and '%'
// starts an escape.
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
            // A space, 0x20, becomes "%20".
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

// Takes both letter cases, so escapes in lower case decode too, though percentEncode writes
// capitals. -1 marks any other character.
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
        // Both digits must be there: "%4" has size 2, and 0 + 2 >= 2 refuses it, while "%41"
        // passes.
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
    // Two spaces in a row, or one at the end, give an empty word, which then counts towards the
    // number of words an entry must have.
    std::vector<std::string_view> out;
    while (true) {
        size_t space = line.find(' ');
        out.push_back(line.substr(0, space));
        // No entry has more than four words, so splitting ends at six: enough for the count to be
        // wrong, without a list as long as the line.
        if (space == std::string_view::npos || out.size() > 5) return out;
        line.remove_prefix(space + 1);
    }
}

// A file's or link's line and place, to find a path given twice once all
// are in.
struct EntrySeen {
    uint32_t line;
    uint32_t entry;  // a file's place in files, or kLink and a link's in links
};
// The top bit tells links from files: the link at place 3 is kept as 0x80000003. Places must stay
// below 1 << 31, which the default entry limit of 1 << 20 ensures.
constexpr uint32_t kLink = uint32_t(1) << 31;

// A chunk's place in the index, in the order the chunks were read.
struct ChunkAt {
    uint32_t file;
    uint32_t chunk;
    // Compares file before chunk, so the order of the two members above decides which place counts
    // as earlier in oneSizeEach.
    auto operator<=>(const ChunkAt&) const = default;
};

}  // namespace

class IndexReader::State {
public:
    explicit State(IndexLimits limits) : limits_(limits) {}

    Result<> add(std::string_view piece) {
        if (error_) return fail(*error_);
        auto added = read(piece);
        if (!added) error_ = added.error();
        return added;
    }

    Result<BuildIndex> finish() {
        if (error_) return fail(*error_);
        // A last line without \n is still waiting in line_. When the text ended in \n, line_ is
        // empty and nothing is counted twice.
        if (!line_.empty()) TRY(remember(take(line_)));
        if (lineNo_ == 0) return fail("bad index: empty");
        // The last file has no later file or link line to close it. Its sizes are checked before
        // the two passes over the whole index.
        TRY(remember(closeFile()));
        TRY(remember(pathsOnce()));
        TRY(remember(oneSizeEach()));
        // Set before index_ is moved out, so that a later add or finish is refused instead of
        // working on an emptied index.
        error_ = Error("bad index: read already");
        return std::move(index_);
    }

private:
    // Keeps the error of a step in finish, so that calling again gives the same error; add does
    // this for itself.
    Result<> remember(Result<> r) {
        if (!r) error_ = r.error();
        return r;
    }

    Result<> read(std::string_view piece) {
        bytes_ += piece.size();
        if (bytes_ > limits_.bytes) return fail("bad index: larger than " + std::to_string(limits_.bytes) + " bytes");
        while (!piece.empty()) {
            const size_t end = piece.find('\n');
            const std::string_view part = piece.substr(0, end);
            // Checked before anything is appended, so a text without line ends can't make line_
            // grow without bound. The one byte more leaves room for a \r, which take removes.
            if (line_.size() + part.size() > kLongestLine + 1) {
                // take does the counting, and this line won't reach it.
                ++lineNo_;
                return bad("the line is too long");
            }
            if (end == std::string_view::npos) {
                line_ += part;
                return {};
            }
            piece.remove_prefix(end + 1);
            // A line that lies whole within the piece is parsed where it is, without a copy.
            if (line_.empty()) {
                TRY(take(part));
            } else {
                line_ += part;
                TRY(take(line_));
                // Only now, since take reads line_ through views.
                line_.clear();
            }
        }
        return {};
    }

    // One whole line, without its \n.
    Result<> take(std::string_view line) {
        ++lineNo_;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > kLongestLine) return bad("the line is too long");
        if (lineNo_ == 1) {
            if (line != kHeader) return bad("not a quillhaven-index 1 file");
            return {};
        }
        // Blank lines are skipped but still counted, so the line numbers in errors stay true. A
        // blank first line has failed the header check already.
        if (line.empty()) return {};
        const std::vector<std::string_view> w = words(line);
        if (w[0] == "from") {
            if (lineNo_ != 2 || w.size() != 2 || !isSha256Hex(w[1])) return bad("a malformed from line");
            index_.from = std::string(w[1]);
            return {};
        }
        return entry(w);
    }

    std::unexpected<Error> bad(const std::string& why) const { return bad(lineNo_, why); }
    static std::unexpected<Error> bad(size_t line, const std::string& why) {
        return fail("bad index: line " + std::to_string(line) + ": " + why);
    }

    Result<> entry(const std::vector<std::string_view>& w) {
        if (w[0] == "file" && w.size() == 4) {
            // The file before must add up first. If it doesn't, the error names this line, the one
            // that ended it.
            TRY(closeFile());
            // Octal: "755" reads as 7 * 64 + 5 * 8 + 5 = 493.
            auto mode = parseCount(w[1], 8);
            auto size = parseCount(w[2]);
            auto path = percentDecode(w[3]);
            if (!mode || *mode > 07777) return bad("bad mode " + quote(w[1]));
            if (!size) return bad("bad size " + quote(w[2]));
            if (!path) return bad("bad path " + quote(w[3]));
            // Before the push, while the size of files is still the place this file will get.
            TRY(newPath(*path, static_cast<uint32_t>(index_.files.size())));
            // The set-user-ID, set-group-ID and sticky bits are accepted but dropped: 4755 is kept
            // as 0755.
            index_.files.push_back({.path = std::move(*path), .mode = static_cast<uint32_t>(*mode & 0777), .size = *size});
            filled_ = 0;
            inFile_ = true;
            return {};
        }
        if (w[0] == "chunk" && w.size() == 4) {
            if (!inFile_) return bad("a chunk outside a file");
            auto size = parseCount(w[2]);
            auto stored = parseCount(w[3]);
            // Must come before the ChunkHash is made, whose constructor reports no error for other
            // text.
            if (!isSha256Hex(w[1])) return bad("bad hash " + quote(w[1]));
            if (!size || *size < 1 || *size > kLargestChunk) return bad("bad chunk size " + quote(w[2]));
            if (!stored || *stored < 1 || *stored > kLargestStoredChunk) return bad("bad stored size " + quote(w[3]));
            if (chunkLines_.size() == limits_.chunks) return bad("more than " + std::to_string(limits_.chunks) + " chunks");
            IndexFile& f = index_.files.back();
            filled_ += *size;
            // For a file of 300 bytes, chunks of 200 and 150 fail at the second, where filled_ is
            // 350.
            if (filled_ > f.size) return bad("the chunks of " + quote(f.path) + " exceed its size");
            chunkLines_.push_back(static_cast<uint32_t>(lineNo_));
            f.chunks.push_back({ChunkHash(w[1]), static_cast<uint32_t>(*size), static_cast<uint32_t>(*stored)});
            return {};
        }
        if (w[0] == "link" && w.size() == 3) {
            // Ends the open file, so a chunk line after a link is refused.
            TRY(closeFile());
            auto path = percentDecode(w[1]);
            auto target = percentDecode(w[2]);
            if (!path || !target) return bad("bad link");
            TRY(newPath(*path, kLink | static_cast<uint32_t>(index_.links.size()), target->size()));
            index_.links.push_back({std::move(*path), std::move(*target)});
            return {};
        }
        // Reached by a known word with the wrong number of words after it.
        if (w[0] == "file" || w[0] == "chunk" || w[0] == "link") return bad("a malformed " + std::string(w[0]) + " line");
        return bad("unknown entry " + quote(w[0]));
    }

    // Admits a path before its entry is stored: checks the limits and notes the line. A repeated
    // path passes here and is found by pathsOnce.
    Result<> newPath(const std::string& path, uint32_t entry, size_t targetSize = 0) {
        // Such an entry would be written over the whole version.
        if (cleanPath(path) == ".") return bad(quote(path) + " names the build's folder itself");
        if (entries_.size() == limits_.entries)
            return bad("more than " + std::to_string(limits_.entries) + " files and links");
        pathBytes_ += path.size() + targetSize;
        if (pathBytes_ > limits_.pathBytes)
            return bad("more than " + std::to_string(limits_.pathBytes) + " bytes of paths and link targets");
        entries_.push_back({static_cast<uint32_t>(lineNo_), entry});
        return {};
    }

    // The file just read must be whole.
    Result<> closeFile() {
        // An empty file needs no chunk lines: 0 equals 0. With no file open, nothing is checked.
        if (inFile_ && filled_ != index_.files.back().size)
            return bad("the chunks of " + quote(index_.files.back().path) + " fall short of its size");
        // The room a growing list kept would stay taken while the index is used.
        if (inFile_) index_.files.back().chunks.shrink_to_fit();
        inFile_ = false;
        return {};
    }

    const std::string& pathOf(const EntrySeen& e) const {
        return e.entry & kLink ? index_.links[e.entry & ~kLink].path : index_.files[e.entry].path;
    }

    // The first line whose path an earlier line gave too.
    Result<> pathsOnce() {
        // Takes the list out of the reader, so its memory is freed on return, before oneSizeEach
        // builds its own.
        std::vector<EntrySeen> seen = std::exchange(entries_, {});
        // Equal paths end up side by side, the earliest line leading.
        std::sort(seen.begin(), seen.end(), [&](const EntrySeen& a, const EntrySeen& b) {
            const int order = pathOf(a).compare(pathOf(b));
            return order != 0 ? order < 0 : a.line < b.line;
        });
        const EntrySeen* first = nullptr;
        for (size_t i = 1, group = 0; i < seen.size(); ++i) {
            if (pathOf(seen[i]) != pathOf(seen[group])) group = i;
            else if (i == group + 1 && (!first || seen[i].line < first->line)) first = &seen[i];
        }
        if (first) return bad(first->line, quote(pathOf(*first)) + " given twice");
        return {};
    }

    // The first line giving a chunk another size than an earlier line did.
    Result<> oneSizeEach() {
        std::vector<ChunkAt> seen;
        seen.reserve(chunkLines_.size());
        for (uint32_t f = 0; f < index_.files.size(); ++f)
            for (uint32_t c = 0; c < index_.files[f].chunks.size(); ++c) seen.push_back({f, c});
        const auto refOf = [&](const ChunkAt& at) -> const ChunkRef& { return index_.files[at.file].chunks[at.chunk]; };
        // Where they are in the index breaks ties: each hash's first place leads.
        std::sort(seen.begin(), seen.end(), [&](const ChunkAt& a, const ChunkAt& b) {
            const auto order = refOf(a).sha256 <=> refOf(b).sha256;
            return order != 0 ? order < 0 : a < b;
        });
        std::optional<ChunkAt> first;
        for (size_t i = 0, group = 0; i < seen.size(); ++i) {
            if (refOf(seen[i]).sha256 != refOf(seen[group]).sha256) group = i;
            // Each place is compared with its hash's first one: sizes 100, 100, 200 make the third
            // the culprit. Among several, the earliest in the index is kept.
            if (refOf(seen[i]).size != refOf(seen[group]).size && (!first || seen[i] < *first)) first = seen[i];
        }
        if (!first) return {};
        // chunkLines_ is one flat list, so the chunks of earlier files are added: chunk 1 of file
        // 2, after files of 3 and 4 chunks, is at 1 + 3 + 4 = 8.
        size_t before = first->chunk;
        for (uint32_t f = 0; f < first->file; ++f) before += index_.files[f].chunks.size();
        return bad(chunkLines_[before], "chunk " + refOf(*first).sha256.hex() + " given two sizes");
    }

    const IndexLimits limits_;
    // The start of a line whose end has not come yet.
    std::string line_;
    size_t lineNo_ = 0;
    size_t bytes_ = 0;
    BuildIndex index_;
    // The sum of the open file's chunk sizes so far, which must end up equal to its size.
    int64_t filled_ = 0;
    // Whether a chunk line has a file to belong to.
    bool inFile_ = false;
    size_t pathBytes_ = 0;
    std::vector<EntrySeen> entries_;
    // The line of each chunk, in the order read.
    std::vector<uint32_t> chunkLines_;
    std::optional<Error> error_;
};

namespace {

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
    // Copied because the byte array need not be aligned for a size_t. The value depends on the
    // machine's byte order, so it suits tables in memory, not storage.
    std::memcpy(&out, h.bytes_.data(), sizeof out);
    return out;
}

IndexReader::IndexReader(IndexLimits limits) : state_(std::make_unique<State>(limits)) {}
// Defined here because destroying the unique_ptr needs State complete, and the header only
// declares it.
IndexReader::~IndexReader() = default;

Result<> IndexReader::add(std::string_view piece) { return state_->add(piece); }

Result<BuildIndex> IndexReader::finish() { return state_->finish(); }

Result<BuildIndex> parseIndex(std::string_view text) {
    IndexReader reader;
    TRY(reader.add(text));
    return reader.finish();
}

Result<BuildIndex> readIndexFile(const std::string& path) {
    IndexReader reader;
    TRY(readRegularFile(path, [&](std::string_view piece) { return reader.add(piece); }));
    return reader.finish();
}

Result<> writeIndex(const BuildIndex& index, const std::function<Result<>(std::string_view)>& put) {
    // Handed on in pieces of about this size: a large index's text is never whole.
    constexpr size_t kPiece = size_t(64) << 10;
    std::string out(kHeader);
    out += '\n';
    if (!index.from.empty()) out += "from " + index.from + "\n";
    // Hands out on once it holds atLeast bytes, then empties it. The last call asks for 1, which
    // sends what is left but no empty piece.
    const auto flush = [&](size_t atLeast) -> Result<> {
        if (out.size() < atLeast) return {};
        TRY(put(out));
        out.clear();
        return {};
    };
    // Ample: 32 bits take at most 11 octal digits.
    char mode[16];
    for (const IndexFile& f : index.files) {
        // to_chars writes no closing NUL, so the text's end must come from ptr.
        auto end = std::to_chars(mode, mode + sizeof mode, f.mode, 8).ptr;
        out += "file " + std::string(mode, end) + " " + std::to_string(f.size) + " " + percentEncode(f.path) + "\n";
        TRY(flush(kPiece));
        for (const ChunkRef& c : f.chunks) {
            out += "chunk " + c.sha256.hex() + " " + std::to_string(c.size) + " " + std::to_string(c.stored) + "\n";
            TRY(flush(kPiece));
        }
    }
    for (const IndexLink& l : index.links) {
        out += "link " + percentEncode(l.path) + " " + percentEncode(l.target) + "\n";
        TRY(flush(kPiece));
    }
    return flush(1);
}

std::string writeIndex(const BuildIndex& index) {
    std::string out;
    (void)writeIndex(index, [&](std::string_view piece) -> Result<> {
        out += piece;
        return {};
    });
    return out;
}

}  // namespace quillhaven
