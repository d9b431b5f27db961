// The installed game: which version is current, whether a build can start,
// and pruning old versions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "launcher/base/error.h"
#include "launcher/install/data_folder.h"
#include "launcher/manifest/manifest.h"

namespace quillhaven {

// The version named by "current" when its folder exists, else none.
std::optional<VersionName> installedVersion(const DataFolder& folder);
// The same as text, empty for none.
std::string installed(const std::string& dir);

// Whose build checkRunnable looks at: a download's, about to be put in
// place, or an installed version's.
enum class Checking { download, installed };
// No error when the build in buildDir can start: runPath (or the default
// name when it is empty) is a file of the build itself, links resolved, and
// is marked executable. Otherwise an error naming the executable; when
// nothing is there, "the download has no <run>", or for an installed
// version "<run> is missing".
Result<> checkRunnable(const std::string& buildDir, std::string_view runPath, Checking checking = Checking::download);

// Removes every version folder but keep and the most recently modified
// other, and the records of the versions removed.
void prune(const DataFolder& folder, const VersionName& keep);

}  // namespace quillhaven
