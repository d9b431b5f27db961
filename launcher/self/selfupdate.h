// Replacing the launcher's own executable, and handing over to another
// launcher process.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/system.h"
#include "launcher/ui/progress.h"

namespace quillhaven {

// Downloads and checks the announced launcher, reporting to progress, runs
// it with --version, which must answer the announced version, and puts it
// in place of exe, flushed to disk first. The previous launcher stays under
// oldExe(exe) for putPreviousBack; on Windows until the next update,
// elsewhere until the caller removes it.
Result<> selfUpdate(System& sys, const LauncherInfo& info, const std::string& exe, Progress& progress);

// Puts the launcher that selfUpdate replaced back under exe.
Result<> putPreviousBack(System& sys, const std::string& exe);

// Puts the new executable under the running one's path.
Result<> replaceSelf(System& sys, std::string_view os, const std::string& exe, const std::string& newFile);

// The path the predecessor is kept under on Windows: ".old" before the extension.
std::string oldExe(const std::string& exe);

// first followed by rest.
std::vector<std::string> with(std::string first, const std::vector<std::string>& rest);

}  // namespace quillhaven
