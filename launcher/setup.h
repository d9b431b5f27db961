// Self-install into the data folder, and the desktop shortcuts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/error.h"
#include "launcher/system.h"

// Installs the launcher into dir, writes the shortcuts and runs the installed
// copy with "--no-install" and launcherArgs (every argument after the program
// name, as received); true when the copy has run in this process's place.
bool setUp(System& sys, const std::string& exe, const std::string& dir, bool dirGiven,
           const std::vector<std::string>& launcherArgs);

// Copies exe to dir/launcherName(targetOS) (mode 0755) through a "launcher-*"
// temporary file, which is removed on failure; returns the installed path.
Result<std::string> installSelf(std::string_view targetOS, const std::string& exe, const std::string& dir);
std::string launcherName(std::string_view targetOS);
// Compares absolute, link-resolved, cleaned paths; letter case is ignored on
// "windows".
bool sameDir(std::string_view targetOS, const std::string& a, const std::string& b);

// Linux: the icon in dir and a desktop entry in applicationsDir(); Windows:
// Start-menu and desktop shortcuts through runPowerShell; elsewhere nothing.
// args are passed to the launcher after its path.
Result<> makeShortcuts(std::string_view targetOS, const std::string& launcher, const std::string& dir,
                       const std::vector<std::string>& args);
// $XDG_DATA_HOME/applications, else $HOME/.local/share/applications.
std::string applicationsDir();
// An empty icon leaves out the Icon line.
std::string desktopEntry(const std::string& launcher, const std::string& icon, const std::vector<std::string>& args);
// One double-quoted field of the Exec key.
std::string desktopQuote(std::string_view s);
std::string windowsShortcutScript(const std::string& launcher, const std::string& workDir,
                                  const std::vector<std::string>& args);
// A single-quoted PowerShell literal.
std::string psQuote(std::string_view s);
// One argument of a Windows command line, as CommandLineToArgvW reads it back.
std::string winQuote(std::string_view s);

// Runs the script with powershell.exe from PATH; an error unless it exits 0,
// carrying the exit status and the trimmed output.
using RunPowerShell = std::function<Result<>(const std::string& script)>;
extern RunPowerShell runPowerShell;

// The built-in icon, an SVG document.
std::string_view iconSvg();
