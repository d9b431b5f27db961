/*
 * Answers the install and shortcut calls with fixed results that depend on no argument. The
 * functions that build text return empty strings, apart from launcherName, while installSelf and
 * runPowerShell return an error.
 */
#include "launcher/setup.h"
// False tells the caller that no installed copy has run in this process's place.
bool setUp(const std::string&, const std::string&, bool, const std::vector<std::string>&) { return false; }
Result<std::string> installSelf(std::string_view, const std::string&, const std::string&) { return fail("not implemented"); }
std::string launcherName(std::string_view) { return "quillhaven-launcher"; }
bool sameDir(std::string_view, const std::string&, const std::string&) { return true; }
Result<> makeShortcuts(std::string_view, const std::string&, const std::string&, const std::vector<std::string>&) { return {}; }
std::string applicationsDir() { return ""; }
std::string desktopEntry(const std::string&, const std::string&, const std::vector<std::string>&) { return ""; }
std::string desktopQuote(std::string_view) { return ""; }
std::string windowsShortcutScript(const std::string&, const std::string&, const std::vector<std::string>&) { return ""; }
std::string psQuote(std::string_view) { return ""; }
std::string winQuote(std::string_view) { return ""; }
// A std::function variable, so another function can be assigned at run time.
RunPowerShell runPowerShell = [](const std::string&) -> Result<> { return fail("not implemented"); };
std::string_view iconSvg() { return ""; }
