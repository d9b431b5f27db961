// Writing an archive's entries: where each may go, and its bytes into a file.
#pragma once

#include <functional>
#include <string>

#include "launcher/base/error.h"
#include "launcher/base/settings.h"
#include "launcher/platform/files.h"

namespace quillhaven {

// The path an entry is written to, or "bad entry in the download: %s". On
// "windows" a name the system would read otherwise than as written is bad
// too: one with "\\" or ":", an element ending in a dot or a space, a device.
Result<std::string> inside(const std::string& dest, const std::string& name, std::string_view os = kTargetOs);

// Reads up to size bytes into buf; returns the count, 0 at the end.
using ByteSource = std::function<Result<size_t>(char* buf, size_t size)>;

// Told of each file an unpacking writes and, through the function it
// returns, of the file's bytes in order as they are made, before they are
// written: a record of the build then needs no second read of it.
using ByteWatcher = std::function<void(std::string_view)>;
using WriteWatcher = std::function<ByteWatcher(const std::string& path)>;

// Writes the source into path (created with perms but the bits above 0777,
// or truncated); watch, when set, sees the bytes as they are written.
Result<> writeFile(const std::string& path, const ByteSource& source, Permissions perms,
                   const WriteWatcher& watch = {});

}  // namespace quillhaven
