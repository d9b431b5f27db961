// Indexing a build: each file cut into chunks, the chunks the store lacks
// added to it, and the build's index made. One read of each file serves
// whatever else is made of the build at the same time (its archive).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/chunks/build_index.h"
#include "launcher/platform/files.h"

namespace quillhaven {

// What else takes the build as it is read, entry by entry in the index's
// order: a file's bytes follow its file() call, in order.
class BuildSink {
public:
    virtual ~BuildSink() = default;
    virtual Result<> file(const std::string& name, const FileInfo& info) = 0;
    virtual Result<> bytes(std::string_view data) = 0;
    virtual Result<> link(const std::string& name, const std::string& target) = 0;
};

// A file or a symbolic link of a build, as listed before any of it is read.
struct BuildEntry {
    std::string name;    // below the build's folder, "/" between folders
    FileInfo info;       // the entry itself, a link not followed
    std::string target;  // a link's
};

// Every file and symbolic link below build, folders entered, in the order of
// their names (the index's). Refused here, before anything is made of the
// build: a name or a link's target that is not UTF-8 (archives and indexes
// hold UTF-8 names, and launchers on Windows could only mangle it), and
// anything but files, folders and links.
Result<std::vector<BuildEntry>> listBuild(const std::string& build);

// What indexing did to the store, filled in as it goes: after a failure it
// holds what had been added until then.
struct StoreAdditions {
    size_t chunks = 0;                 // named by the index, new or not
    std::vector<std::string> added;    // the new chunks' paths, in the order added
    int64_t addedBytes = 0;            // their stored size
    std::vector<std::string> folders;  // the chunk folders it made, in the order made
};

// Indexes the entries listed from build, adding new chunks to storeDir (each
// written whole under a temporary name, then renamed).
Result<BuildIndex> indexBuild(const std::string& build, const std::vector<BuildEntry>& entries,
                              const std::string& storeDir, StoreAdditions& additions, BuildSink* sink = nullptr);

}  // namespace quillhaven
