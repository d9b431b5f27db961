// The index reader on any bytes. What it accepts must stay within its
// bounds, add up, and read back the same after being written out again;
// read in pieces (of a size the first byte picks), it must say the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/chunks/build_index.h"

using namespace quillhaven;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Result<BuildIndex> index = parseIndex(text);
    const size_t piece = size == 0 ? 1 : 1 + data[0] % 64;
    IndexReader reader;
    Result<> added;
    for (size_t at = 0; added && at < text.size(); at += piece) added = reader.add(text.substr(at, piece));
    Result<BuildIndex> streamed = added ? reader.finish() : Result<BuildIndex>(std::unexpected(added.error()));
    if (streamed.has_value() != index.has_value()) abort();
    if (!index && streamed.error().text() != index.error().text()) abort();
    if (index && *streamed != *index) abort();
    if (!index) {
        if (!index.error().text().starts_with("bad index")) abort();
        return 0;
    }
    if (index->files.size() + index->links.size() > kMostIndexEntries) abort();
    for (const IndexFile& f : index->files) {
        int64_t sum = 0;
        for (const ChunkRef& c : f.chunks) {
            if (c.size <= 0 || c.size > kLargestChunk) abort();
            sum += c.size;
        }
        if (sum != f.size) abort();
    }
    Result<BuildIndex> again = parseIndex(writeIndex(*index));
    if (!again || *again != *index) abort();
    return 0;
}
