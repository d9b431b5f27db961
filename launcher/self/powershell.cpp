// Runs a script with Windows PowerShell, passed as -EncodedCommand so that the
// script itself needs no quoting.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/base/text.h"
#include "launcher/platform/files.h"
#include "launcher/platform/spawn.h"
#include "launcher/self/powershell.h"

namespace quillhaven {

namespace {

// Output past this is drained but not kept; an error message needs far less.
constexpr size_t outputLimit = size_t(1) << 20;

// Everything the child writes until every writer has closed the pipe.
std::string drain(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        Result<size_t> n = readSome(fd, buf, sizeof buf, "powershell");
        if (!n || *n == 0) return out;
        out.append(buf, std::min(*n, outputLimit - std::min(outputLimit, out.size())));
    }
}

std::string statusText(int status) {
    if (WIFSIGNALED(status)) return std::string("signal: ") + strsignal(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

Result<> runEncoded(const std::string& script) {
    auto failed = [](const std::string& runError, std::string_view output) {
        return fail("powershell: " + runError + ": " + std::string(trimSpace(output)));
    };
    const std::string program = "powershell.exe";
    std::vector<std::string> argv = {program, "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                     "-EncodedCommand", base64Encode(toUtf16le(script))};

    auto nothing = openFile("/dev/null", O_RDONLY);
    if (!nothing) return failed(nothing.error().text(), "");
    auto pipe = openPipe();
    if (!pipe) return failed(pipe.error().text(), "");
    auto& [readEnd, writeEnd] = *pipe;

    // One pipe for both streams keeps their lines in the order written.
    auto pid = spawnChild(program, argv,
                          {.in = nothing->get(), .out = writeEnd.get(), .err = writeEnd.get(), .searchPath = true});
    if (!pid) return failed(pid.error().text(), "");
    writeEnd.reset();

    std::string output = drain(readEnd.get());
    auto status = waitChild(*pid);
    if (!status) return failed(status.error().text(), output);
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
    return failed(statusText(*status), output);
}

}  // namespace

RunPowerShell runPowerShell = runEncoded;

}  // namespace quillhaven
