// The update-and-launch decision, and the hand-over to a newer launcher.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/manifest/channel.h"
#include "launcher/manifest/manifest.h"
#include "launcher/platform/system.h"

namespace quillhaven {

struct Launch {
    std::string dir;
    // The default channel's manifest; the channel followed has its own
    // beside it.
    std::string manifestUrl;
    std::string channel{kDefaultChannel};
    bool useConsole = false;
    std::vector<std::string> gameArgs;
    std::string exe;
    std::vector<std::string> launcherArgs;
    bool updated = false;
    bool repair = false;
    // Set by updateSelf once a newer launcher has run in this one's place:
    // the status it ended with, which this one ends with too.
    mutable std::optional<int> handedOverStatus;

    // True when a newer launcher has been started and has ended.
    bool updateSelf(System& sys, const std::optional<LauncherInfo>& info) const;
};

// Installs what l.channel's manifest names (the default channel's when the
// channel has none) when needed, then starts the game. The HTTP client, the install's
// renames, removals, flushes and the write of current, and every process
// start go through sys.
Result<> run(const Launch& l, System& sys);

}  // namespace quillhaven
