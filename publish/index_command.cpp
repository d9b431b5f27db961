// index: cuts a build into chunks, adds the new ones to the chunk store and
// writes the build's index.

#include <cstdio>

#include "launcher/chunks/build_index.h"
#include "launcher/platform/files.h"
#include "publish/commands.h"
#include "publish/indexer.h"
#include "publish/inputs.h"
#include "publish/usage.h"

namespace quillhaven {

namespace {

// The build is an input: nothing is written into it, which would also put
// it into the next index of the build. The store holds chunks only.
Result<> refuseOverlaps(const std::string& build, const std::string& storeDir, const std::string& output) {
    if (TRY(liesWithin(output, build)))
        return fail("won't write the index " + output + " into the build folder " + build);
    if (TRY(liesWithin(output, storeDir)))
        return fail("won't write the index " + output + " into the store " + storeDir + ": it holds chunks only");
    if (TRY(liesWithin(storeDir, build))) return fail("the store " + storeDir + " is inside the build folder " + build);
    if (TRY(liesWithin(build, storeDir))) return fail("the build folder " + build + " is inside the store " + storeDir);
    return {};
}

}  // namespace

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
    if (auto ok = refuseOverlaps(build, storeDir, output); !ok) return failure(ok.error());
    auto entries = listBuild(build);
    if (!entries) return failure(entries.error());
    StoreAdditions additions;
    auto index = indexBuild(build, *entries, storeDir, additions);
    if (!index) return failure(index.error());
    if (auto ok = writeFileAtomic(output, writeIndex(*index), kFilePermissions); !ok) return failure(ok.error());
    std::printf("wrote %s: %zu files, %zu links, %zu chunks, %zu new in the store (%lld bytes)\n", output.c_str(),
                index->files.size(), index->links.size(), additions.chunks, additions.added.size(),
                static_cast<long long>(additions.addedBytes));
    return 0;
}

}  // namespace quillhaven
