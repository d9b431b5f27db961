#include "launcher/platform/system.h"

#include <algorithm>
#include <string>
#include <vector>

#include "launcher/base/text.h"
#include "launcher/platform/certificates.h"
#include "launcher/platform/files.h"

namespace quillhaven {

Result<> OsSystem::rename(const std::string& from, const std::string& to) { return renameFile(from, to); }

Result<> OsSystem::link(const std::string& from, const std::string& to) { return linkFile(from, to); }

Result<> OsSystem::removeFile(const std::string& path) { return quillhaven::removeFile(path); }

Result<> OsSystem::removeAll(const std::string& path) { return quillhaven::removeAll(path); }

Result<> OsSystem::syncFile(const std::string& path) { return quillhaven::syncFile(path); }

Result<> OsSystem::syncFileSystem(const std::string& path) { return quillhaven::syncFileSystem(path); }

Result<> OsSystem::writeFileAtomic(const std::string& path, std::string_view data) {
    return quillhaven::writeFileAtomic(path, data, kFilePermissions);
}

bool OsSystem::isDir(const std::string& path) { return quillhaven::isDir(path); }

bool OsSystem::exists(const std::string& path) { return fileInfo(path).has_value(); }

Result<Process> OsSystem::spawn(const std::string& program, const std::vector<std::string>& argv,
                                const ChildSetup& setup) {
    return spawnChild(program, argv, setup);
}

Result<> OsSystem::startLauncher(const std::string& exe, const std::vector<std::string>& args) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    Process launcher = TRY(spawnChild(exe, argv));
    // How the other launcher ended is its own business: it has logged it,
    // unless the system's loader ended it before it ran.
    auto status = launcher.wait();
    if (status && neverRan(*status))
        return fail(exe + " couldn't run (it ended with status " + std::to_string(unsigned(status->code)) + ")");
    return {};
}

namespace {

// Output past this is drained but not kept; an error message needs far less.
constexpr size_t kOutputLimit = size_t(1) << 20;

// Everything the child writes until every writer has closed the pipe.
std::string drain(const Fd& fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        Result<size_t> n = readSome(fd.get(), buf, sizeof buf, "powershell");
        if (!n || *n == 0) return out;
        out.append(buf, std::min(*n, kOutputLimit - std::min(kOutputLimit, out.size())));
    }
}

}  // namespace

// Passed as -EncodedCommand, so that the script itself needs no quoting.
Result<> OsSystem::runPowerShell(const std::string& script) {
    auto failed = [](const std::string& runError, std::string_view output) {
        return fail("powershell: " + runError + ": " + std::string(trimSpace(output)));
    };
    const std::string program = "powershell.exe";
    std::vector<std::string> argv = {program, "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                     "-EncodedCommand", base64Encode(toUtf16le(script))};

    auto nothing = openNullDevice();
    if (!nothing) return failed(nothing.error().text(), "");
    auto pipe = openPipe();
    if (!pipe) return failed(pipe.error().text(), "");
    auto& [readEnd, writeEnd] = *pipe;

    // One pipe for both streams keeps their lines in the order written.
    auto child = spawnChild(program, argv,
                            {.in = nothing->get(), .out = writeEnd.get(), .err = writeEnd.get(), .searchPath = true});
    if (!child) return failed(child.error().text(), "");
    writeEnd.reset();

    std::string output = drain(readEnd);
    auto status = child->wait();
    if (!status) return failed(status.error().text(), output);
    if (status->succeeded()) return {};
    return failed(status->text(), output);
}

const HttpClient& OsSystem::http() {
    if (!client_) client_.emplace(defaultClient(findCertificates(*this)));
    return *client_;
}

std::vector<std::string> OsSystem::environment() { return processEnvironment(); }

std::optional<std::string> OsSystem::variable(const std::string& name) { return environmentVariable(name); }

}  // namespace quillhaven
