// The checks behind `check` and `manifest`: every mistake in a publication
// that would make a launcher fail for every player, found before upload with
// the launcher's own manifest reader, hashing and unpacking.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "launcher/manifest.h"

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

// Every check on a manifest's records and the files they name; hashes are
// compared unless the files were just hashed to write the manifest.
void checkManifest(Findings& out, const std::string& manifestFile, const Manifest& m, const LocalFile& localFile,
                   bool checkHashes);

}  // namespace quillhaven
