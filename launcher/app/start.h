// The game start: the installed build's executable, in its own folder, with
// the GPU variables added to the launcher's environment.
#pragma once

#include <string>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/install/data_folder.h"
#include "launcher/platform/system.h"

namespace quillhaven {

// env with each name kept only at its last entry, in the entries' order.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env);

// Starts versions/<version>/<runPath> (default "Quillhaven.x86_64") without
// waiting for it.
Result<> start(System& sys, const DataFolder& folder, const VersionName& version, const std::string& runPath,
               const std::vector<std::string>& gameArgs);

}  // namespace quillhaven
