// The chunk store behind a build's index, checked as launchers will use it:
// every chunk the index names is there, inflates to its size and matches
// its SHA-256.
#pragma once

#include <string>

#include "launcher/base/error.h"
#include "launcher/chunks/build_index.h"
#include "launcher/platform/http.h"
#include "publish/checks.h"

namespace quillhaven {

// Where a store's chunks are read from.
class ChunkSource {
public:
    virtual ~ChunkSource() = default;
    // What the findings call the chunk in the store at storeUrl: its path or its URL.
    virtual std::string where(const std::string& storeUrl, const ChunkRef& chunk) const = 0;
    // The bytes stored at where, at most chunk.stored of them: more fail as
    // std::errc::file_too_large, a chunk that isn't there as
    // std::errc::no_such_file_or_directory.
    virtual Result<std::string> read(const std::string& where, const ChunkRef& chunk) const = 0;
};

// A published folder's store: the folder named by the last element of the
// store's URL, read directly.
class FolderChunks : public ChunkSource {
public:
    explicit FolderChunks(std::string folder) : folder_(std::move(folder)) {}
    std::string where(const std::string& storeUrl, const ChunkRef& chunk) const override;
    Result<std::string> read(const std::string& where, const ChunkRef& chunk) const override;

private:
    std::string folder_;
};

// The store on its server, fetched as launchers fetch it.
class ServerChunks : public ChunkSource {
public:
    explicit ServerChunks(const HttpClient& client) : client_(client) {}
    std::string where(const std::string& storeUrl, const ChunkRef& chunk) const override;
    Result<std::string> read(const std::string& where, const ChunkRef& chunk) const override;

private:
    const HttpClient& client_;
};

// Checks each chunk the index names once, reporting each one missing or
// damaged under its path or URL, with the file it belongs to; past the
// first few, one line counts the rest.
void checkStore(Findings& out, const std::string& indexName, const BuildIndex& index, const std::string& storeUrl,
                const ChunkSource& chunks);

// The checks of `check` on a manifest just signed with signer, its files and
// chunks found in folder as they will be uploaded: the manifest as launchers
// accept it, its findings added to out.
Result<Manifest> checkSignedFolder(Findings& out, const PublicKey& signer, const std::string& manifestPath,
                                   const std::string& folder, const SignedManifest& published);

}  // namespace quillhaven
