// The installed game: which version is current, installing a build and
// pruning old versions.
#pragma once

#include <string>
#include <string_view>

#include "launcher/error.h"
#include "launcher/http.h"
#include "launcher/manifest.h"
#include "launcher/ui.h"

// The version named by "current" when its folder exists, else empty.
std::string installed(const std::string& dir);
// Whether path names a folder, following links.
bool isDir(const std::string& path);

// Downloads, checks and unpacks the build into versions/<version>, records
// it in "current" and prunes older versions.
Result<> install(const HttpClient& client, const std::string& dir, const std::string& version,
                 Progress& progress, const Build& build);

// Removes every version folder but keep and the most recently modified other.
void prune(const std::string& versionsDir, const std::string& keep);
