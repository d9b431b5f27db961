// The desktop shortcuts: a desktop entry and the icon on Linux, Start-menu
// and desktop shortcuts made through PowerShell on Windows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/platform/system.h"

namespace quillhaven {

// Linux: the icon in dir and a desktop entry in applicationsDir(); Windows:
// Start-menu and desktop shortcuts through the system's PowerShell;
// elsewhere nothing. args are passed to the launcher after its path.
Result<> makeShortcuts(System& sys, std::string_view os, const std::string& launcher, const std::string& dir,
                       const std::vector<std::string>& args);
// $XDG_DATA_HOME/applications, else $HOME/.local/share/applications.
std::string applicationsDir(System& sys);
// An empty icon leaves out the Icon line.
std::string desktopEntry(const std::string& launcher, const std::string& icon, const std::vector<std::string>& args);
// One double-quoted field of the Exec key.
std::string desktopQuote(std::string_view s);
std::string windowsShortcutScript(const std::string& launcher, const std::string& workDir,
                                  const std::vector<std::string>& args);
// A single-quoted PowerShell literal.
std::string psQuote(std::string_view s);

// The built-in icon, an SVG document.
std::string_view iconSvg();

}  // namespace quillhaven
