// Start-up: the command line, the data folder, the log, the self-install and
// the hand-over to run.
#pragma once

#include <string>

namespace quillhaven {

// The default data folder.
std::string dataDir();

// Start-up: options, data folder, log, self-install, run. Returns the exit status.
int launcherMain(int argc, char** argv);

}  // namespace quillhaven
