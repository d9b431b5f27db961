// Self-install into the data folder, and the desktop shortcuts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/error.h"

// Installs the launcher into dir, writes the shortcuts and runs the installed
// copy with "--no-install" and launcherArgs (every argument after the program
// name, as received); true when the copy has run in this process's place.
bool setUp(const std::string& exe, const std::string& dir, bool dirGiven,
           const std::vector<std::string>& launcherArgs);

Result<std::string> installSelf(std::string_view targetOS, const std::string& exe, const std::string& dir);
std::string launcherName(std::string_view targetOS);
bool sameDir(std::string_view targetOS, const std::string& a, const std::string& b);

Result<> makeShortcuts(std::string_view targetOS, const std::string& launcher, const std::string& dir,
                       const std::vector<std::string>& args);
std::string applicationsDir();
std::string desktopEntry(const std::string& launcher, const std::string& icon, const std::vector<std::string>& args);
std::string desktopQuote(std::string_view s);
std::string windowsShortcutScript(const std::string& launcher, const std::string& workDir,
                                  const std::vector<std::string>& args);
std::string psQuote(std::string_view s);
std::string winQuote(std::string_view s);

using RunPowerShell = std::function<Result<>(const std::string& script)>;
extern RunPowerShell runPowerShell;

// The built-in icon, an SVG document.
std::string_view iconSvg();
