// The checks behind `check` and `manifest`: every mistake in a publication
// that would make a launcher fail for every player, found before upload with
// the launcher's own manifest reader, hashing and unpacking.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/manifest/manifest.h"

namespace quillhaven {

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

// The local copy of a published file: given the manifest section ("game
// build" or "launcher"), the OS key and the file name its URL ends in.
using LocalFile = std::function<std::string(const std::string& section, const std::string& os,
                                            const std::string& name)>;

// A manifest as it is published: its exact bytes and its signature file's text.
struct SignedManifest {
    std::string_view bytes, signature;
};

// Every check on a manifest's records and the files they name. A published
// manifest has its files' hashes compared, and each launcher file's key must
// accept its signature; without one, the manifest is being made from files
// just hashed and is not signed yet.
void checkManifest(Findings& out, const std::string& manifestFile, const Manifest& m, const LocalFile& localFile,
                   const std::optional<SignedManifest>& published);

}  // namespace quillhaven
