/*
 * Judges whether the chunks an index names can really be fetched and unpacked, from a local folder
 * or over HTTP. checkStore walks the index, asks a ChunkSource where each distinct chunk lies and
 * hands that place to fault, which reads and unpacks it. The two sources differ in how they form
 * the place and read it, but report absence and excess size with the same error codes, which fault
 * turns into words. checkSignedFolder has the signature accepted first, then runs the manifest
 * checks against a folder.
 */
#include "publish/index_checks.h"

#include <unordered_set>

#include "launcher/chunks/chunk_fetch.h"
#include "launcher/platform/files.h"

namespace quillhaven {

namespace {

// Enough to see what went wrong; a store that lost a folder would
// otherwise print thousands of lines.
constexpr size_t kChunkFindings = 10;

// The last element of the URL's path: "store" for "https://cdn.example/q/store/".
std::string lastElement(std::string_view url) {
    // Query and fragment are cut first, since a slash inside them would pass for one of the
    // path's.
    url = url.substr(0, url.find_first_of("?#"));
    while (url.ends_with('/')) url.remove_suffix(1);
    const size_t scheme = url.find("://");
    const size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
    const size_t slash = url.rfind('/');
    if (slash == std::string_view::npos || slash < host) return "";
    return std::string(url.substr(slash + 1));
}

// Why a chunk fails, or nothing when it is sound.
std::optional<std::string> fault(const ChunkSource& chunks, const std::string& where, const ChunkRef& chunk) {
    auto stored = chunks.read(where, chunk);
    if (!stored) {
        if (stored.error().is(std::errc::no_such_file_or_directory)) return "missing from the store";
        if (stored.error().is(std::errc::file_too_large))
            return "damaged: larger than the " + std::to_string(chunk.stored) + " bytes its index gives";
        return stored.error().text();
    }
    if (!unpackChunk(*stored, chunk)) return "damaged: it doesn't inflate to the bytes of its SHA-256";
    return std::nullopt;
}

}  // namespace

std::string FolderChunks::where(const std::string& storeUrl, const ChunkRef& chunk) const {
    // The part below the store comes from the same chunkUrl("", chunk) that indexing uses to add
    // chunks, so both must keep to one layout.
    return joinPath(folder_, lastElement(storeUrl), chunkUrl("", chunk));
}

Result<std::string> FolderChunks::read(const std::string& where, const ChunkRef& chunk) const {
    return readRegularFile(where, static_cast<size_t>(chunk.stored));
}

std::string ServerChunks::where(const std::string& storeUrl, const ChunkRef& chunk) const {
    return chunkUrl(storeUrl, chunk);
}

Result<std::string> ServerChunks::read(const std::string& where, const ChunkRef& chunk) const {
    std::string stored;
    const auto onResponse = [](const Response& r) -> Result<> {
        if (r.status == 404) return fail(Error(r.statusText, std::make_error_code(std::errc::no_such_file_or_directory)));
        if (r.status != 200) return fail(statusFailure(r.statusText));
        return {};
    };
    const auto onData = [&](std::string_view data) -> Result<> {
        // Checked before appending, so a long body can't grow the buffer past the index's size:
        // with 100 expected and 90 held, 10 more bytes pass and 11 fail.
        if (static_cast<int64_t>(stored.size() + data.size()) > chunk.stored)
            return fail(Error("larger than its index says", std::make_error_code(std::errc::file_too_large)));
        stored.append(data);
        return {};
    };
    TRY(client_.get(where, {}, onResponse, onData));
    return stored;
}

void checkStore(Findings& out, const std::string& indexName, const BuildIndex& index, const std::string& storeUrl,
                const ChunkSource& chunks) {
    std::unordered_set<ChunkHash, ChunkHash::Hasher> seen;
    size_t faults = 0;
    for (const IndexFile& file : index.files) {
        for (const ChunkRef& chunk : file.chunks) {
            // A chunk shared by several files is read once, and a fault in it is reported under
            // the first of them.
            if (!seen.insert(chunk.sha256).second) continue;
            const std::string where = chunks.where(storeUrl, chunk);
            const auto why = fault(chunks, where, chunk);
            if (!why) continue;
            // Counting goes on past the limit for the closing line: 13 faults give 10 findings and
            // "and 3 more".
            if (++faults <= kChunkFindings)
                out.error(where, *why + " (a chunk of " + quote(file.path) + " in " + indexName + ")");
        }
    }
    if (faults > kChunkFindings)
        out.error(indexName, "and " + std::to_string(faults - kChunkFindings) + " more chunks missing or damaged");
}

Result<Manifest> checkSignedFolder(Findings& out, const PublicKey& signer, const std::string& manifestPath,
                                   const std::string& folder, const SignedManifest& published) {
    Manifest m = TRY(acceptManifest({&signer, 1}, published.bytes, published.signature));
    const FolderChunks chunks(folder);
    checkManifest(
        out, manifestPath, m,
        [&](Findings& found, const std::string& section, const std::string& os, const Build&, const std::string& name) {
            return onDisk(found, joinPath(folder, name), section, os);
        },
        &chunks, published);
    return m;
}

}  // namespace quillhaven
