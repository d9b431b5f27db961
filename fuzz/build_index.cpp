// The index reader on any bytes. What it accepts must stay within its
// bounds, add up, and read back the same after being written out again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/chunks/build_index.h"

using namespace quillhaven;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Result<BuildIndex> index = parseIndex(text);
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
