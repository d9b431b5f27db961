// The launch driver: the start-up settings, the update-and-launch decision
// and the game start.
#pragma once

#include <string>
#include <vector>

#include "launcher/error.h"
#include "launcher/http.h"
#include "launcher/manifest.h"

struct launch {
    std::string dir;
    std::string manifestURL;
    bool useConsole = false;
    std::vector<std::string> gameArgs;
    std::string exe;
    std::vector<std::string> launcherArgs;
    bool updated = false;

    // True when a newer launcher has been started and has ended.
    bool updateSelf(const HttpClient& client, const std::optional<LauncherInfo>& info) const;
};

// The default data folder.
std::string dataDir();

// Installs when needed, then starts the game.
Result<> run(const launch& l);

// env with each name kept only at its last entry, in the entries' order.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env);

// Starts versions/<version>/<runPath> (default "Quillhaven.x86_64") without
// waiting for it.
Result<> start(const std::string& dir, const std::string& version, const std::string& runPath,
               const std::vector<std::string>& gameArgs);

// Start-up: options, data folder, log, self-install, run. Returns the exit status.
int launcherMain(int argc, char** argv);
