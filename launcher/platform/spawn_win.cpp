// Temporary: stands in for the Windows processes until they are merged.
#include <cstdlib>

#include "launcher/platform/spawn.h"

namespace quillhaven {

std::string ExitStatus::text() const { return "exit status " + std::to_string(code); }
Result<ExitStatus> Process::wait() { return fail("not available on Windows yet"); }
void Process::stop() { id_ = -1; }
Result<Process> spawnChild(const std::string&, const std::vector<std::string>&, const ChildSetup&, SpawnMethod) {
    return fail("not available on Windows yet");
}
std::optional<std::string> environmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return value;
}
Result<> markCloseOnExecFrom(int) { return {}; }

}  // namespace quillhaven
