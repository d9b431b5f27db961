// Gzip-compressed tar archives.
#pragma once

#include <string>

#include "launcher/error.h"

namespace quillhaven {

// Unpacks archive into the existing folder dest, refusing every entry that
// would land outside it.
Result<> untar(const std::string& archive, const std::string& dest);

}  // namespace quillhaven
