// Unpacking a build archive (.zip, .tar.gz, .tgz) into a folder, refusing
// every entry that would land outside it.
#pragma once

#include <string>

#include "launcher/error.h"

namespace quillhaven {

// The kind is chosen by the URL's ending, case-sensitively.
Result<> unpack(const std::string& archive, const std::string& url, const std::string& dest);

}  // namespace quillhaven
