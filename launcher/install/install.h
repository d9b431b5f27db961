// The installed game: which version is current, installing a build and
// pruning old versions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launcher/base/error.h"
#include "launcher/manifest/manifest.h"
#include "launcher/manifest/version_name.h"
#include "launcher/platform/system.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

// The version named by "current" when its folder exists, else empty.
std::string installed(const std::string& dir);
// No error when the build in buildDir can start: runPath (or the default
// name when it is empty) is a file of the build itself, links resolved, and
// is marked executable. Otherwise an error naming the executable; "the
// download has no <run>" when nothing is there.
Result<> checkRunnable(const std::string& buildDir, std::string_view runPath);

// The icon the self-install writes into the data folder, which its desktop
// entry names.
inline constexpr std::string_view kIconName = "quillhaven.svg";

// Removes what a stopped or killed launcher left in dir: versions/download-*
// (but the partly downloaded archives, download-<sha256>.part),
// versions/*.partial and the launcher's temporary files. Only for the holder
// of the data folder's lock, the only launcher that makes such entries.
void removeLeftovers(const std::string& dir);

// The name in versions/ of the partly downloaded archive of the build with
// this SHA-256: "download-<sha256 in lower case>.part"; none when the text
// is not 64 hexadecimal digits.
std::optional<std::string> partialDownloadName(std::string_view sha256);
// Removes every partly downloaded archive in versionsDir but the one named
// keep. removeLeftovers leaves them to this, which install runs once it
// knows the build.
void removePartialDownloads(const std::string& versionsDir, std::string_view keep);

// Downloads, checks and unpacks the build into versions/<version>, records
// it in "current" and prunes older versions. Only for the holder of the data
// folder's lock. The download continues the one a stopped or killed
// launcher left for the same build, and a failed or stopped download is kept
// for the next start; the archive is gone once the download has been
// checked and the install has ended, whether it worked or not. A stop asked
// for by a signal before the build is moved into place ends it with nothing
// else changed.
Result<> install(System& sys, const std::string& dir, const std::string& version,
                 Progress& progress, const Build& build);

// install's first half: the build's archive downloaded (or continued),
// checked and unpacked into versions/<version>.partial, and removed. The
// staging folder is removed again when that fails.
Result<> unpackBuild(System& sys, const std::string& dir, const std::string& version, Progress& progress,
                     const Build& build);

// The end of every install: the build in staging, once its executable is
// checked, becomes versions/<version>, flushed to disk, and current names
// it; older versions are pruned. The staging folder is removed when the
// build can't start or a stop was asked for.
Result<> moveIntoPlace(System& sys, const std::string& dir, const std::string& version, const std::string& staging,
                       std::string_view runPath);

// When versions/<version> is still there (kept as the older version) and can
// start, makes it current again without a download and prunes as install
// does; false when it can't be used. Only for the holder of the data
// folder's lock.
Result<bool> reuseKept(System& sys, const std::string& dir, const std::string& version, std::string_view runPath);

// Removes every version folder but keep and the most recently modified other.
void prune(const std::string& versionsDir, const std::string& keep);

}  // namespace quillhaven
