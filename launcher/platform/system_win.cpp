// Temporary: stands in for the Windows system until it is merged.
#include "launcher/platform/system.h"

#include "launcher/platform/certificates.h"
#include "launcher/platform/files.h"

namespace quillhaven {

namespace {
// Returned as a bare error, it converts to a Result whatever the value type, so methods with
// different results can share it.
std::unexpected<Error> notYet() { return fail("not available on Windows yet"); }
}  // namespace

Result<> OsSystem::rename(const std::string& from, const std::string& to) { return renameFile(from, to); }
Result<> OsSystem::link(const std::string& from, const std::string& to) { return linkFile(from, to); }
// The qualifier is needed: inside the member the bare name finds OsSystem::removeFile first, and
// the call would recurse. renameFile and linkFile share no member's name and need none.
Result<> OsSystem::removeFile(const std::string& path) { return quillhaven::removeFile(path); }
Result<> OsSystem::removeAll(const std::string& path) { return quillhaven::removeAll(path); }
Result<> OsSystem::syncFile(const std::string& path) { return quillhaven::syncFile(path); }
Result<> OsSystem::syncFileSystem(const std::string& path) { return quillhaven::syncFileSystem(path); }
Result<> OsSystem::writeFileAtomic(const std::string&, std::string_view) { return notYet(); }
bool OsSystem::isDir(const std::string& path) { return quillhaven::isDir(path); }
bool OsSystem::exists(const std::string&) { return false; }
Result<Process> OsSystem::spawn(const std::string&, const std::vector<std::string>&, const ChildSetup&) {
    return notYet();
}
Result<> OsSystem::startLauncher(const std::string&, const std::vector<std::string>&) { return notYet(); }
Result<> OsSystem::runPowerShell(const std::string&) { return notYet(); }
const HttpClient& OsSystem::http() {
    // The first call builds the client, and later ones return that same object. findCertificates
    // runs while client_ is still empty, so it must not ask this object for http(), which would
    // start the building again.
    if (!client_) client_.emplace(defaultClient(findCertificates(*this)));
    return *client_;
}
std::vector<std::string> OsSystem::environment() { return {}; }
std::optional<std::string> OsSystem::variable(const std::string& name) { return environmentVariable(name); }

}  // namespace quillhaven
