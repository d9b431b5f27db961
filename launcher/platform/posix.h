// What the platform's POSIX files share, and what only they may use.
#pragma once

#include <sys/types.h>

#include <string>

#include "launcher/base/error.h"
#include "launcher/platform/files.h"

namespace quillhaven {

// Opens with O_CLOEXEC added; errors read "open <path>: <reason>".
Result<Fd> openFile(const std::string& path, int flags, mode_t mode = 0644);

// The permission bits as the system's mode word.
mode_t modeBits(Permissions perms);

}  // namespace quillhaven
