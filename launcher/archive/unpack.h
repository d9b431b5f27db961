// Unpacking a build archive (.zip, .tar.gz, .tgz) into a folder, refusing
// every entry that would land outside it.
#pragma once

#include <string>

#include "launcher/archive/extract.h"
#include "launcher/archive/links.h"
#include "launcher/base/error.h"
#include "launcher/platform/files.h"

namespace quillhaven {

// The kind is chosen by the URL's ending, case-sensitively. Links come
// after every other entry; those leading outside dest are skipped and
// returned. An archive removed afterwards is given back to the file system
// as it is unpacked, so it never takes up room beside the whole build.
// watch sees each file's bytes as they are written.
Result<SkippedLinks> unpack(const std::string& archive, const std::string& url, const std::string& dest,
                            Afterwards afterwards = Afterwards::kept, const WriteWatcher& watch = {});

}  // namespace quillhaven
