/*
 * Creates the destination folder, then hands the archive to the zip or tar unpacker by how the URL
 * ends; the archive's own path plays no part in the choice.
 */
#include "launcher/archive/unpack.h"

#include "launcher/archive/untar.h"
#include "launcher/archive/unzip.h"
#include "launcher/platform/files.h"

namespace quillhaven {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
    // The size test comes first, since the subtraction would wrap around for a shorter string.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<SkippedLinks> unpack(const std::string& archive, const std::string& url, const std::string& dest,
                            Afterwards afterwards, const WriteWatcher& watch) {
    TRY(makeDirs(dest));
    if (endsWith(url, ".zip")) return unzip(archive, dest, afterwards, watch);
    if (endsWith(url, ".tar.gz") || endsWith(url, ".tgz")) return untar(archive, dest, afterwards, watch);
    return fail("unknown archive: " + url);
}

}  // namespace quillhaven
