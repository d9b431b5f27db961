// Self-install into the data folder: the launcher copies itself there,
// makes the shortcuts and hands over to the copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/platform/system.h"

namespace quillhaven {

// Installs the launcher into dir, writes the shortcuts and runs the installed
// copy with "--no-install" and launcherArgs (every argument after the program
// name, as received). When the copy has run in this process's place, the
// status it ended with, for this process to end with; none when this process
// is to go on itself.
std::optional<int> setUp(System& sys, const std::string& exe, const std::string& dir, bool dirGiven,
                         const std::vector<std::string>& launcherArgs);

// Copies exe to dir/launcherName(kTargetOs) (mode 0755) through a "launcher-*"
// temporary file, which is removed on failure; returns the installed path.
Result<std::string> installSelf(System& sys, std::string_view os, const std::string& exe,
                                const std::string& dir);
std::string launcherName(std::string_view os);
// Compares absolute, link-resolved, cleaned paths; letter case is ignored on
// "windows".
bool sameDir(std::string_view os, const std::string& a, const std::string& b);

}  // namespace quillhaven
