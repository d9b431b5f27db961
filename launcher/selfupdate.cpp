/*
 * Answers the self-update calls: removing, renaming, updating and replacing each return the error
 * "not implemented", as does the function held in startLauncher.
 */
#include "launcher/selfupdate.h"
Result<> osOps::Remove(const std::string&) { return fail("not implemented"); }
Result<> osOps::Rename(const std::string&, const std::string&) { return fail("not implemented"); }
Result<> selfUpdate(const HttpClient&, const LauncherInfo&, const std::string&) { return fail("not implemented"); }
Result<> replaceSelf(fileOps&, std::string_view, const std::string&, const std::string&) { return fail("not implemented"); }
std::string oldExe(const std::string& e) { return e; }
StartLauncher startLauncher = [](const std::string&, const std::vector<std::string>&) -> Result<> { return fail("not implemented"); };
// Moves first in ahead of a copy of rest, so with("a", {"b", "c"}) gives {"a", "b", "c"} and rest
// keeps its contents.
std::vector<std::string> with(std::string first, const std::vector<std::string>& rest) { std::vector<std::string> v{std::move(first)}; v.insert(v.end(), rest.begin(), rest.end()); return v; }
