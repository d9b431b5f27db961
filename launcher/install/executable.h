// Whether a file is a program this system can start, told from its first
// bytes without running it: a launcher that can't run must never replace
// one that can.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "launcher/base/error.h"

namespace quillhaven {

// How many of a file's first bytes checkExecutableFormat looks at, at most.
inline constexpr size_t kExecutableHeadSize = 4096;

// No error when head, the start of a file, is that of an executable for
// kTargetOs on x86-64: ELF for "linux", PE32+ for "windows". Otherwise an
// error saying what it is not, "not a Linux x86-64 executable".
Result<> checkExecutableFormat(std::string_view head, std::string_view os);

// The same for the file at path (a regular file, read up to
// kExecutableHeadSize bytes).
Result<> checkExecutableFile(const std::string& path, std::string_view os);

}  // namespace quillhaven
