// Making a tree of files from an index: each chunk kept where the tree holds
// it already, read from a seed or fetched from the store, and every byte
// checked against the index before it is used.
#pragma once

#include <string>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/chunks/build_index.h"
#include "launcher/chunks/chunk_sources.h"
#include "launcher/platform/http.h"
#include "launcher/platform/system.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

// What a tree is made into.
enum class Into {
    // A staging folder, the launcher's alone: a link there (the folder
    // itself included), a file with other names elsewhere and anything the
    // index doesn't name go first; what is left is checked chunk by chunk
    // and kept where it is right, so a stopped run goes on where it ended.
    staging,
    // An installed version: the player's own files stay, only the chunks
    // of a file that differ are written into it, and a file that is
    // missing, isn't a plain file, has other names or another size is
    // written whole in the staging folder and renamed into place once on
    // disk. A folder between
    // the version and a file that is a link fails it ("can't repair <path>:
    // its folder is a link") before anything there changes.
    version,
};

// Where the chunks no seed holds are fetched from, and the log's name for
// the work ("patching": "patching: fetching 3 chunks, 412 bytes").
struct ChunkStore {
    const HttpClient& client;
    std::string url;
    std::string doing;
    // The status line shown while they are fetched, when not empty.
    std::string status;
};

// Makes root hold target's files and links. Returns the paths of the index
// whose files or links were written or changed. Without a store, chunks no
// seed holds fail it: "the chunks of <path> can't be had".
Result<std::vector<std::string>> assemble(System& sys, const BuildIndex& target, const std::string& root, Into into,
                                          const std::string& staging, const ChunkSources& seeds,
                                          const ChunkStore* store, Progress& progress);

// No error when each folder between root and path that exists is a folder
// of its own, not a link a player made (to another disk, say): "can't
// repair <path>: its folder is a link" otherwise, with ELOOP as its cause.
Result<> refuseLinkedFolder(const std::string& root, const std::string& path);

}  // namespace quillhaven
