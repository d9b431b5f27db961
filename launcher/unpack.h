// Unpacking a build archive (.zip, .tar.gz, .tgz) into a folder, refusing
// every entry that would land outside it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "launcher/error.h"

// The kind is chosen by the URL's ending, case-sensitively.
Result<> unpack(const std::string& archive, const std::string& url, const std::string& dest);

// The path an entry is written to, or "bad entry in the download: %s".
Result<std::string> inside(const std::string& dest, const std::string& name);

Result<> unzip(const std::string& archive, const std::string& dest);
Result<> untar(const std::string& archive, const std::string& dest);

// Reads up to size bytes into buf; returns the count, 0 at the end.
using ByteSource = std::function<Result<size_t>(char* buf, size_t size)>;

// Writes the source into path (created with mode & 0777, or truncated).
Result<> writeFile(const std::string& path, const ByteSource& source, mode_t mode);
