// index: cuts a build into chunks, adds the new ones to the chunk store and
// writes the build's index.

#include <cstdio>

#include "launcher/install/build_index.h"
#include "launcher/platform/files.h"
#include "publish/commands.h"
#include "publish/indexer.h"
#include "publish/usage.h"

namespace quillhaven {

int indexCommand(const Args& args) {
    std::string build, storeDir, output;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "--store" || a == "-o" || a == "--output") && i + 1 < args.size()) {
            (a == "--store" ? storeDir : output) = args[++i];
        } else if (a.starts_with("-")) {
            return usageMistake("index: unknown option " + quote(a));
        } else if (build.empty()) {
            build = a;
        } else {
            return usageMistake("index: one build folder only");
        }
    }
    if (build.empty() || storeDir.empty() || output.empty())
        return usageMistake("index needs a build folder, --store and -o");
    if (!isDir(build)) return failure(Error(build + " is not a folder"));
    StoreAdditions additions;
    auto index = indexBuild(build, storeDir, additions);
    if (!index) return failure(index.error());
    if (auto ok = writeFileAtomic(output, writeIndex(*index), kFilePermissions); !ok) return failure(ok.error());
    std::printf("wrote %s: %zu files, %zu links, %zu chunks, %zu new in the store (%lld bytes)\n", output.c_str(),
                index->files.size(), index->links.size(), additions.chunks, additions.added.size(),
                static_cast<long long>(additions.addedBytes));
    return 0;
}

}  // namespace quillhaven
