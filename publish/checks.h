// The checks behind `check` and `manifest`: every mistake in a publication
// that would make a launcher fail for every player, found before upload with
// the launcher's own manifest reader, hashing and unpacking.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/manifest/manifest.h"
#include "publish/scratch_dir.h"

namespace quillhaven {

// A launcher is a few MiB; a build with sanitizers and debug information
// some tens.
inline constexpr size_t kLauncherFileLimit = size_t(128) << 20;

class ChunkSource;

// Problems found, each naming the file it concerns. Errors fail the
// publication; warnings only point at a likely surprise.
class Findings {
public:
    void error(const std::string& file, const std::string& text);
    void warning(const std::string& file, const std::string& text);
    bool failed() const { return errors_ > 0; }
    // One line per finding on standard error, in the order found.
    void print() const;

private:
    struct Finding {
        bool error;
        std::string file, text;
    };
    std::vector<Finding> list_;
    int errors_ = 0;
};

// A file the manifest names, as the checks read it.
struct PublishedFile {
    std::string path;  // where it is read; empty when it can't be had
    std::string name;  // what the findings call it: its path, or the URL it came from
    std::shared_ptr<ScratchDir> folder;  // a fetched file's folder, removed with the file's last copy
};

// Finds or fetches a file the manifest names, given the manifest section
// ("game build" or "launcher"), the OS key, its record and the file name its
// URL ends in. When the file can't be had, it says why in out and gives an
// empty path.
using FileSource = std::function<PublishedFile(Findings& out, const std::string& section, const std::string& os,
                                               const Build& build, const std::string& name)>;

// The file at path on this machine; one that isn't there is an error.
PublishedFile onDisk(Findings& out, std::string path, const std::string& section, const std::string& os);

// A manifest as it is published: its exact bytes and its signature file's text.
struct SignedManifest {
    std::string_view bytes, signature;
};

// Every check on a manifest's records and the files they name. A published
// manifest has its files' hashes compared, and each launcher file's key must
// accept its signature; without one, the manifest is being made from files
// just hashed and is not signed yet. With chunks, a game build's index is
// read (through source, as "game build index") and checked with its store.
void checkManifest(Findings& out, const std::string& manifestFile, const Manifest& m, const FileSource& source,
                   const ChunkSource* chunks, const std::optional<SignedManifest>& published);

}  // namespace quillhaven
