// inside on any entry name, below a few kinds of destination (chosen by the
// first byte). An accepted name must map to the destination or below it, to
// a clean path, and a refused one must say which name it refused.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "launcher/archive/extract.h"
#include "launcher/platform/files.h"

using namespace quillhaven;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static constexpr std::string_view kDestinations[] = {
        "/tmp/quillhaven/versions/.staging-1", "/srv//game/./versions/x/", "versions/staging", "a"};
    if (size == 0) return 0;
    const std::string dest(kDestinations[data[0] % std::size(kDestinations)]);
    const std::string name(reinterpret_cast<const char*>(data + 1), size - 1);

    Result<std::string> path = inside(dest, name);
    if (!path) {
        if (path.error().text() != "bad entry in the download: " + name) abort();
        return 0;
    }
    const std::string root = cleanPath(dest);
    if (*path != root && !path->starts_with(root + "/")) abort();
    if (cleanPath(*path) != *path) abort();  // no "..", "." or "//" left to walk
    return 0;
}
