// Start-up: the command line, the data folder, the log, the self-install and
// the hand-over to run.
#pragma once

#include <string>

#include "launcher/platform/system.h"

namespace quillhaven {

// The default data folder.
std::string dataDir(System& sys);

// Start-up: options, data folder, log, self-install, run. Returns the exit status.
int launcherMain(int argc, char** argv);

}  // namespace quillhaven
