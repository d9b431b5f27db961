// The publisher's own files as the tool's inputs: read only when they are
// regular files (launcher/platform/files.h's openRegularFile, so that a FIFO or a
// device never hangs a command), and never overwritten by its outputs nor
// written into.
#pragma once

#include <string>
#include <vector>

#include "launcher/base/error.h"

namespace quillhaven {

// The SHA-256 of a regular file, as 64 lower-case hexadecimal characters.
Result<std::string> sha256Input(const std::string& path);

// No error unless output names a file that one of the inputs names too (links
// followed, so another name for the same file counts): writing the output
// would destroy that input. "won't write over the input file <input>".
Result<> refuseOverwritingInput(const std::string& output, const std::vector<std::string>& inputs);

// Whether path, once made, is folder or lies below it, as the system resolves
// them: links and ".." followed, and another name for the same folder
// counts. Either may not exist yet.
Result<bool> liesWithin(const std::string& path, const std::string& folder);

}  // namespace quillhaven
