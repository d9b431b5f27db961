// Zip archives.
#pragma once

#include <string>

#include "launcher/error.h"
#include "launcher/files.h"

namespace quillhaven {

// Unpacks archive into the existing folder dest, refusing every entry that
// would land outside it. An archive removed afterwards is given back to the
// file system as it is unpacked.
Result<> unzip(const std::string& archive, const std::string& dest, Afterwards afterwards = Afterwards::kept);

}  // namespace quillhaven
